"""Joint movement limit classes: constructors, calculate, texts, JSON and refusals."""

import math

import pytest

from kelvane._kelvane_core import stmo

RAMP = list(range(1, 21))


def constraint(offset=0):
    return stmo.AxisMotionConstraint(RAMP, [v + offset for v in RAMP])


def limit(offset=0):
    c = constraint(offset)
    return stmo.JointMovementLimit(c, c, c)


def test_limit_block_follows_the_packets_in_order():
    names = stmo.__all__
    start = names.index("AxisMotionConstraint")
    assert names[start - 1] == "CommandPositionResponsePacket"
    assert names[start:start + 3] == ["AxisMotionConstraint", "JointMovementLimit", "JointMovementLimits"]


def test_signatures_and_docs():
    assert stmo.AxisMotionConstraint.__text_signature__ == "(no_payload, max_payload)"
    assert stmo.JointMovementLimit.__text_signature__ == "(velocity, acceleration, jerk)"
    assert stmo.JointMovementLimits.__text_signature__ == "(vmax, joints)"
    doc = stmo.AxisMotionConstraint.__doc__
    assert doc.startswith("\n * Motion constraints for a derivative")
    assert doc.endswith(" * or degrees per second^3 (jerk).\n ")
    assert len(doc.split("\n")) == 9
    assert stmo.AxisMotionConstraint.calculate.__text_signature__ == "($self, tcp_speed, payload, vmax, max_payload)"


@pytest.mark.parametrize("speed, expected", [(5, 1), (2, 1), (0, 1), (-10, 1), (12.5, 2.5), (25, 5), (100, 20),
                                             (110, 22)])
def test_calculate_by_speed(speed, expected):
    assert constraint().calculate(speed, 0, 100, 0) == pytest.approx(expected)
    assert limit().calculate(speed, 0, 100, 0) == pytest.approx((expected,) * 3)


@pytest.mark.parametrize("payload, max_payload, expected", [(5, 0, 5), (5, -1, 5), (50, 10, 15), (-3, 10, 5),
                                                            (5, 10, 10), (5, math.nan, 5)])
def test_calculate_by_payload(payload, max_payload, expected):
    assert constraint(10).calculate(25, payload, 100, max_payload) == pytest.approx(expected)


def test_calculate_nan_and_non_positive_vmax():
    c = constraint()
    assert math.isnan(c.calculate(math.nan, 0, 100, 0))
    assert math.isnan(constraint(10).calculate(25, math.nan, 100, 10))
    assert c.calculate(90, 0, 0, 0) == 1.0
    assert c.calculate(90, 0, math.nan, 0) == 1.0
    with pytest.raises(TypeError) as e:
        c.calculate(1, "x", 1, 1)
    assert e.value.__notes__ == ["while processing 'payload'"]


def test_attributes_are_read_only_copies():
    c = constraint()
    assert c.no_payload == [float(v) for v in RAMP]
    c.no_payload[0] = 99
    assert c.no_payload[0] == 1.0
    with pytest.raises(AttributeError):
        c.no_payload = RAMP
    j = limit()
    assert str(j.velocity) == str(constraint())
    limits = stmo.JointMovementLimits(4000, [j] * 6)
    with pytest.raises(AttributeError):
        limits.vmax = 1
    assert limits.vmax == 4000
    assert [str(x) for x in limits.joints] == [str(j)] * 6


@pytest.mark.parametrize("args, error, message, note", [
    (("x" * 20, RAMP), TypeError, None, "no_payload"),
    ((RAMP, 5), TypeError, None, "max_payload"),
    ((RAMP[:19], RAMP[:5]), ValueError, "no_payload must have exactly 20 elements", None),
    ((RAMP, RAMP + [1]), ValueError, "max_payload must have exactly 20 elements", None),
    ((RAMP, RAMP[:-1] + ["x"]), TypeError, None, "max_payload"),
])
def test_constraint_refusals(args, error, message, note):
    with pytest.raises(error) as e:
        stmo.AxisMotionConstraint(*args)
    if message:
        assert str(e.value) == message
    if note:
        assert e.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("vmax, joints, error, message, note", [
    (1, [limit()] * 5, ValueError, "joints must have at least 6 elements", None),
    (1, [limit()] * 10, ValueError, "joints must have at most 9 elements", None),
    (-1, [limit()] * 6, OverflowError, "out of range integral type conversion attempted", "vmax"),
    (2**32, [limit()] * 6, OverflowError, "out of range integral type conversion attempted", "vmax"),
    (1, [limit()] * 5 + [constraint()], TypeError, None, "joints"),
    (1, "abcdef", TypeError, None, "joints"),
])
def test_limits_refusals(vmax, joints, error, message, note):
    with pytest.raises(error) as e:
        stmo.JointMovementLimits(vmax, joints)
    if message:
        assert str(e.value) == message
    if note:
        assert e.value.__notes__ == [f"while processing '{note}'"]


def test_limit_refuses_wrong_member():
    with pytest.raises(TypeError) as e:
        stmo.JointMovementLimit(constraint(), None, constraint())
    assert e.value.__notes__ == ["while processing 'acceleration'"]


def test_texts():
    c = stmo.AxisMotionConstraint([12, 0.5] + [0] * 18, [1e-5, 1.5e16] + [0] * 18)
    zeros = ", 0.0" * 18
    assert str(c) == f"AxisMotionConstraint(no_payload: [12.0, 0.5{zeros}], max_payload: [1e-5, 1.5e16{zeros}])"
    j = stmo.JointMovementLimit(c, c, c)
    assert str(j) == f"JointMovementLimit(velocity: {c}, acceleration: {c}, jerk: {c})"
    limits = stmo.JointMovementLimits(7, [j] * 6)
    text = str(limits)
    assert text.startswith("JointMovementLimits(vmax: 7, joints: [JointMovementLimit { velocity: "
                           "AxisMotionConstraint { no_payload: [12.0, 0.5")
    assert text.count("JointMovementLimit {") == 6


def test_json_round_trip_keeps_nine_slots():
    limits = stmo.JointMovementLimits(4000, [limit(0.1)] * 6)
    text = limits.as_json()
    assert text.startswith('{"vmax":4000,"joints":[{"velocity":{"no_payload":[1.0,2.0,')
    assert '"max_payload":[1.1,2.1,' in text
    assert text.endswith(",null,null,null]}")
    back = stmo.JointMovementLimits.from_json(json_str=text)
    assert back.as_json() == text
    assert str(back) == str(limits)


def test_json_of_nine_nulls_has_no_slots():
    limits = stmo.JointMovementLimits.from_json('{"vmax": 3, "joints": [null,null,null,null,null,null,null,null,null]}')
    assert limits.joints == []
    assert str(limits) == "JointMovementLimits(vmax: 3, joints: [])"


@pytest.mark.parametrize("text", [
    '{"vmax": 1, "joints": [null,null,null,null,null,null,null,null]}',
    '{"vmax": 1, "joints": [null,null,null,null,null,null,null,null,null,null]}',
    '{"joints": [null,null,null,null,null,null,null,null,null]}',
    '{"vmax": 1, "joints": [{"velocity": {"no_payload": [' + ",".join(["1"] * 19) + '], "max_payload": []}},'
    'null,null,null,null,null,null,null,null]}',
    "not json",
])
def test_json_refusals(text):
    with pytest.raises(ValueError, match="^Deserialization error: .* at line 1 column "):
        stmo.JointMovementLimits.from_json(text)


def test_from_json_needs_a_string():
    with pytest.raises(TypeError) as e:
        stmo.JointMovementLimits.from_json(b"{}")
    assert e.value.__notes__ == ["while processing 'json_str'"]
