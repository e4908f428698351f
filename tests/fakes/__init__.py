"""Fake controllers for the tests: each runs in its own process on its own loopback address."""
