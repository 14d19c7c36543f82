"""Arbitrary input to every argument: only the documented exception types come
out, nothing crashes, and the connection stays usable. Text conversion both
ways is checked against Python's own codecs, through what the simulated
system received and sent back.

The budget is small by default; --slow runs the long hypothesis profile.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillfen
from conftest import SECRET, SECRET_LOGON, SECRET_USERS, load, scalar, table

# The fixtures hold a connection and the simulated system for the whole test;
# every example leaves both as it found them, which the examples check.
fuzz = settings(suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

ECHO = {
    "parameters": [scalar("VALUE"), table("RESULT", ("NAME", "CHAR", 30), ("VALUE", "STRING", 0))],
    "builtin": "ECHO_IMPORTS",
}
AS_SENT = {"parameters": [table("ROWS", ("A", "STRING", 0), ("B", "CHAR", 30))]}
BLANKS = " \t\r\n"


class StrFailure(Exception):
    pass


class BadStr:
    def __str__(self):
        raise StrFailure("str() refused")


class Huge:
    """A value whose text is several megabytes."""

    def __init__(self, size):
        self.size = size

    def __str__(self):
        return "h" * self.size


@pytest.fixture
def fuzz_caller(sim):
    load(sim, functions={"Z_ECHO": ECHO, "Z_AS_SENT": AS_SENT}, users=SECRET_USERS)
    connection = quillfen.Quillfen(**SECRET_LOGON)
    yield quillfen.SapFunctionCaller(connection)
    connection.close_connection()


def assert_still_usable(sim, caller):
    assert sim.live("function") == 0
    assert sim.misuse() == 0
    assert caller.call("Z_ECHO", VALUE="ok")["RESULT"] == [{"NAME": "VALUE", "VALUE": "ok"}]


texts = st.text()  # surrogates included
names = st.one_of(texts, st.binary(), st.binary().map(bytearray))
leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    texts,
    st.binary(),
    st.binary().map(bytearray),
    st.builds(BadStr),
    st.integers(min_value=1 << 20, max_value=4 << 20).map(Huge),
    st.sampled_from(["VALUE", "ROWS", "A", "B", "FIELDS", "FIELDNAME"]),
)
values = st.recursive(
    leaves,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(st.one_of(texts, st.integers(), st.builds(BadStr)), inner, max_size=4),
    ),
    max_leaves=12,
)
keyword_names = st.one_of(st.sampled_from(["VALUE", "ROWS", "FIELDS", "fields", "func_", "RESULT"]), texts)
keywords = st.dictionaries(keyword_names.filter(lambda name: name != "func"), values, max_size=5)
function_names = st.one_of(st.sampled_from(["Z_ECHO", "Z_AS_SENT", "STFC_STRUCTURE"]), names)

# What call may raise for any arguments: pybind11's argument matching and
# cast errors, the conversion's range error, the SDK and set-parameter errors,
# and whatever a value's str() raises.
CALL_ERRORS = (TypeError, ValueError, RuntimeError, StrFailure)
NAME_ERRORS = (TypeError, ValueError, RuntimeError)


def check_documented(error, documented):
    assert isinstance(error, documented), repr(error)
    if type(error) is ValueError:
        assert str(error) == "wstring_convert::from_bytes" or str(error).endswith("contains U+0000"), repr(error)


@fuzz
@given(func=function_names, kwargs=keywords)
def test_call_with_arbitrary_arguments(sim, fuzz_caller, func, kwargs):
    try:
        result = fuzz_caller.call(func, **kwargs)
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        check_documented(error, CALL_ERRORS)
    else:
        assert isinstance(result, dict)
        assert all(
            type(name) is str and all(type(k) is str and type(v) is str for row in rows for k, v in row.items())
            for name, rows in result.items()
        )
    assert_still_usable(sim, fuzz_caller)


@fuzz
@given(name=st.one_of(names, st.none(), st.integers()))
def test_description_and_metadata_with_arbitrary_names(sim, fuzz_caller, name):
    try:
        description = fuzz_caller.get_function_description(name)
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        check_documented(error, (TypeError, ValueError))
    else:
        assert isinstance(description, list)
    try:
        fields = fuzz_caller.get_table_metadata(name)
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        check_documented(error, NAME_ERRORS)
    else:
        assert isinstance(fields, list)
    assert_still_usable(sim, fuzz_caller)


logon_values = st.one_of(names, st.sampled_from(["DEVELOPER", "localhost", "00", ""]), st.none(), st.integers())


def assert_no_password(text):
    assert SECRET not in text


@fuzz
@given(
    user=logon_values,
    passwd=st.one_of(
        st.just(SECRET), st.builds(lambda a, b: a + SECRET + b, texts, texts), st.just(SECRET.encode() + b"\xff")
    ),
    ashost=logon_values,
    sysnr=logon_values,
    by_constructor=st.booleans(),
)
def test_logon_with_arbitrary_values(sim, capfd, user, passwd, ashost, sysnr, by_constructor):
    connection = None
    try:
        if by_constructor:
            connection = quillfen.Quillfen(user=user, passwd=passwd, ashost=ashost, sysnr=sysnr)
        else:
            connection = quillfen.Quillfen()
            assert connection.connect(user, passwd, ashost, sysnr) in (True, False)
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        check_documented(error, NAME_ERRORS)
        assert_no_password(str(error))
        assert_no_password(repr(error))
        assert error.__cause__ is None and error.__context__ is None
    if connection is not None:
        assert_no_password(repr(connection))
        connection.close_connection()
    captured = capfd.readouterr()
    assert_no_password(captured.out + captured.err)
    assert sim.live("connection") == 0
    assert sim.misuse() == 0


def sent_text(data):
    """What the module sends for bytes: Python's strict decoder; None when the module refuses."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def read_back(text):
    """What a STRING value reads back as through call: whole, U+0000 included, trailing blanks dropped."""
    return text.rstrip(BLANKS)


encodable = st.text(st.characters(blacklist_categories=("Cs",)))


@fuzz
@given(value=st.one_of(encodable, st.binary()))
def test_scalar_text_reaches_the_system_as_python_encodes_it(sim, fuzz_caller, value):
    expected = sent_text(value) if isinstance(value, bytes) else value
    if expected is None:
        with pytest.raises(ValueError, match=r"^wstring_convert::from_bytes$"):
            fuzz_caller.call("Z_ECHO", VALUE=value)
    else:
        rows = fuzz_caller.call("Z_ECHO", VALUE=value)["RESULT"]
        assert rows == [{"NAME": "VALUE", "VALUE": read_back(expected)}]
    assert sim.live("function") == 0


@fuzz
@given(rows=st.lists(st.fixed_dictionaries({"A": st.one_of(encodable, st.binary())}), max_size=5))
def test_table_text_comes_back_as_sent(sim, fuzz_caller, rows):
    expected = [sent_text(row["A"]) if isinstance(row["A"], bytes) else row["A"] for row in rows]
    if None in expected:
        with pytest.raises(ValueError, match=r"^wstring_convert::from_bytes$"):
            fuzz_caller.call("Z_AS_SENT", ROWS=rows)
    else:
        result = fuzz_caller.call("Z_AS_SENT", ROWS=rows)
        assert result == {"ROWS": [{"A": read_back(text), "B": ""} for text in expected]}
    assert sim.live("function") == 0


@fuzz
@given(texts=st.lists(encodable.filter(lambda text: "\0" not in text), min_size=1, max_size=5))
def test_text_the_system_returns_is_decoded_as_python_decodes_it(sim, texts):
    returning = {
        "parameters": [table("ROWS", ("A", "STRING", 0))],
        "returns": {"ROWS": [{"A": text} for text in texts]},
    }
    load(sim, functions={"Z_RETURNS": returning}, users=SECRET_USERS)
    connection = quillfen.Quillfen(**SECRET_LOGON)
    result = quillfen.SapFunctionCaller(connection).call("Z_RETURNS")
    assert result == {"ROWS": [{"A": text.rstrip(BLANKS)} for text in texts]}
    connection.close_connection()
