"""Single I/O signals written through the driver read back from the bundled model controller as they
were written, wherever they sit in their byte: a one-bit read is answered with the whole byte that
holds the signal, and the driver picks the signal's bit out of it."""

import pytest

from fakes.hmi import HmiFake
from kelvane._kelvane_core import hmi

WAIT = 30.0


@pytest.fixture(scope="module")
def driver():
    with HmiFake(model=True) as fake:
        d = hmi.HmiDriver(fake.address)
        d.connect(timeout_secs=5.0)
        yield d
        d.disconnect()
        fake.check()


# (port, index): on a byte boundary and off it, at the end of a byte and at the start of the next one, on
# both bit segments; DigitalOutput is 1-based, so its index 2 is the second bit of the first byte.
SIGNALS = [
    ("DigitalOutput", 1), ("DigitalOutput", 2), ("DigitalOutput", 8), ("DigitalOutput", 9), ("DigitalOutput", 14),
    ("RobotOutput", 3), ("DigitalInput", 5), ("RobotInput", 10),
]  # fmt: skip


@pytest.mark.parametrize("name, index", SIGNALS, ids=[f"{n}[{i}]" for n, i in SIGNALS])
def test_a_single_signal_reads_back_what_was_written_and_leaves_its_neighbours(driver, name, index):
    port = getattr(hmi, name)
    write = driver.write if name.endswith("Output") else driver.write_unsafe
    # The whole neighbourhood cleared first, so that a bit read from the wrong place shows as False.
    assert write(port, index - 1 if index > 1 else index, [False] * 18).wait_timeout(WAIT) is None
    assert write(port, index, True).wait_timeout(WAIT) is None
    assert driver.read(port, index).wait_timeout(WAIT) is True
    neighbours = [i for i in (index - 1, index + 1) if i >= 1]
    assert [driver.read(port, i).wait_timeout(WAIT) for i in neighbours] == [False] * len(neighbours)
    # A run read across the signal sees it at its place too.
    first = max(1, index - 3)
    run = driver.read(port, first, 7).wait_timeout(WAIT)
    assert run == [i == index for i in range(first, first + 7)]
    assert write(port, index, False).wait_timeout(WAIT) is None
    assert driver.read(port, index).wait_timeout(WAIT) is False
