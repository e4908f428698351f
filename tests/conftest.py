"""Fixtures that start fake controllers and check their scripts when the test ends."""

from __future__ import annotations

from typing import Any, Callable, TypeVar

import pytest

from fakes.echo import EchoFake
from fakes.harness import FakeError, FakeProcess
from fakes.rmi import RmiFake

F = TypeVar("F", bound=FakeProcess)


@pytest.fixture
def start_fake() -> Callable[..., Any]:
    """`start_fake(FakeClass, **options)` starts a fake for this test. At teardown every fake
    started is checked (unconsumed steps, mismatched expectations, unexpected bytes fail the
    test) and its process is ended, whatever happened."""
    started: list[FakeProcess] = []

    def start(fake_class: type[F], **options: Any) -> F:
        fake = fake_class(**options)
        started.append(fake)
        return fake

    yield start
    problems = []
    for fake in started:
        try:
            fake.check()
        except (AssertionError, FakeError) as err:
            problems.append(str(err))
        finally:
            fake.stop()
    if problems:
        pytest.fail("\n\n".join(problems), pytrace=False)


@pytest.fixture
def broker():
    """The process's HSPO broker on a free loopback port for one test; its port."""
    from kelvane._kelvane_core import hspo
    from fakes.hspo import free_port

    hspo.destroy_broker()
    port = free_port()
    hspo.initialize_broker(f"127.0.0.1:{port}")
    yield port
    hspo.destroy_broker()


@pytest.fixture
def echo_fake(start_fake) -> EchoFake:
    """Line echo peer: scripted; `EchoFake(auto=True)` through `start_fake` echoes by itself."""
    return start_fake(EchoFake)


@pytest.fixture
def rmi_fake(start_fake) -> RmiFake:
    """RMI controller whose handshake answers itself and whose data connection is scripted."""
    return start_fake(RmiFake)


@pytest.fixture
def rmi_fake_auto(start_fake) -> RmiFake:
    """RMI controller that answers every known request by itself."""
    return start_fake(RmiFake, auto=True)
