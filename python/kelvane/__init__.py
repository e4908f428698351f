"""Python client for robot controllers: RMI, SNPX HMI, Stream Motion and HSPO."""

from . import _kelvane_core
from ._kelvane_core import *  # noqa: F401,F403

__all__ = list(_kelvane_core.__all__)
