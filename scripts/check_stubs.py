"""Checks the type stub of the native module (python/quillfen/_native.pyi) against the installed one.

Run with the interpreter of the environment that has quillfen, mypy and
pybind11-stubgen installed:

    python scripts/check_stubs.py

1. The installed stub is the one in the tree, and py.typed ships beside it. The
   package's Python modules are typed inline: mypy checks them as they are.
2. mypy's stubtest finds the stub and agrees with the module.
3. A fresh pybind11-stubgen run gives the same classes, methods and signatures,
   except where the binding takes ``*args, **kwargs`` and matches the arguments
   itself: there the stub writes out the parameters, and each is probed against
   the module (argument errors name the parameters) instead.
Exits non-zero naming every difference.
"""

from __future__ import annotations

import ast
import pathlib
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator

import quillfen
import quillfen._native

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCE_STUB = ROOT / "python" / "quillfen" / "_native.pyi"
ALLOWLIST = ROOT / "scripts" / "stubtest-allowlist.txt"

# Where the stub says more than the generator can see, each one here: (qualified name,
# parameter or "return") -> (generated, written). The generator cannot name the SDK's
# opaque connection handle; the binding takes py::object where it checks the type itself
# (None allowed, an iterable of names, a callable) and returns self or the module's own
# classes untyped.
REFINED = {
    ("Quillfen.con", "return"): ("_RFC_CONNECTION_HANDLE", "object"),
    ("Quillfen.__enter__", "return"): ("typing.Any", "Quillfen"),
    ("Quillfen.timeout", "return"): ("typing.Any", "float | None"),
    ("Quillfen.timeout", "arg1"): ("typing.Any", "float | None"),
    ("SapFunctionCaller.__init__", "arg0"): ("Quillfen", "Quillfen | None"),
    ("SapFunctionCaller.invoke", "kwargs"): ("", "typing.Any"),
    ("SapFunctionCaller.invoke", "tables"): ("typing.Any", "typing.Literal['dicts', 'arrow']"),
    ("SapFunctionCaller._check_luw_call", "kwargs"): ("", "typing.Any"),
    ("SapFunctionCaller.send_idocs", "docs"): ("typing.Any", "collections.abc.Iterable[IDoc]"),
    ("SapFunctionCaller.send_idocs", "store"): ("typing.Any", "LuwStore | None"),
    ("SapFunctionCaller.send_idocs", "return"): ("typing.Any", "str"),
    ("SapFunctionCaller.transaction", "store"): ("typing.Any", "LuwStore | None"),
    ("SapFunctionCaller.transaction", "queue"): ("typing.Any", "str | None"),
    ("SapFunctionCaller.transaction", "return"): ("typing.Any", "Transaction"),
    ("SapFunctionCaller.unit", "store"): ("typing.Any", "LuwStore | None"),
    ("SapFunctionCaller.unit", "queues"): ("typing.Any", "collections.abc.Sequence[str] | None"),
    ("SapFunctionCaller.unit", "return"): ("typing.Any", "Unit"),
    ("SapFunctionCaller.unit_state", "unit"): ("typing.Any", "Unit | PendingLuw"),
    ("SapFunctionCaller.unit_state", "return"): ("typing.Any", "str"),
    ("SapFunctionCaller.read_table", "fields"): ("typing.Any", "typing.Iterable[str] | None"),
    ("SapFunctionCaller.read_table", "where"): ("typing.Any", "str | typing.Iterable[str] | None"),
    ("SapFunctionCaller.read_table", "max_rows"): ("typing.Any", "int | None"),
    ("SapFunctionCaller.read_table", "progress"): ("typing.Any", "bool | typing.Callable[[int], object]"),
    ("SapFunctionCaller.read_table", "part"): ("typing.Any", "TablePart | None"),
    ("SapFunctionCaller.read_table", "lossy"): ("typing.Any", "typing.Literal['refuse', 'text']"),
    ("SapFunctionCaller.read_table", "invalid"): ("typing.Any", "typing.Literal['raise', 'null']"),
    ("SapFunctionCaller.read_table", "currency"): ("typing.Any", "typing.Literal['internal', 'external']"),
    ("SapFunctionCaller.read_table", "batch_rows"): ("typing.Any", "int"),
    ("SapFunctionCaller.read_table", "typed"): ("typing.Any", "bool"),
    ("SapFunctionCaller.read_table", "reader"): ("typing.Any", "str"),
    ("SapFunctionCaller.read_table", "parallel"): ("typing.Any", "int"),
    ("SapFunctionCaller.read_table", "max_parallel"): ("typing.Any", "int"),
    ("SapFunctionCaller.plan_read", "fields"): ("typing.Any", "typing.Iterable[str] | None"),
    ("SapFunctionCaller.plan_read", "where"): ("typing.Any", "str | typing.Iterable[str] | None"),
    ("SapFunctionCaller.plan_read", "return"): ("list", "list[TablePart]"),
    ("TablePart.__getstate__", "return"): ("tuple", "tuple[typing.Any, ...]"),
    ("TablePart.__setstate__", "arg0"): ("tuple", "tuple[typing.Any, ...]"),
    ("SapFunctionCaller.plan_read", "n"): ("typing.Any", "int"),
    ("SapFunctionCaller.plan_read", "reader"): ("typing.Any", "str"),
    ("SapFunctionCaller.plan_read", "batch_rows"): ("typing.Any", "int"),
    ("TableStream.left_out", "return"): ("list", "list[tuple[str, str]]"),
    ("TableStream.invalid", "return"): ("dict", "dict[str, int]"),
    ("set_ini_path", "folder"): ("typing.Any", "str | os.PathLike[str]"),
    ("TableBatch.__arrow_c_array__", "return"): (
        "tuple",
        "tuple[typing_extensions.CapsuleType, typing_extensions.CapsuleType]",
    ),
    ("TableBatchIterator.__iter__", "return"): ("typing.Any", "TableBatchIterator"),
    ("TableBatchIterator.__next__", "return"): ("typing.Any", "TableBatch"),
    ("ServerRegistration.next_call", "return"): ("ServerCall", "ServerCall | None"),
}
# pybind11 writes an int parameter as what it converts from; the stub says int.
INT_PARAMETER = "typing.SupportsInt | typing.SupportsIndex"

Signature = tuple[tuple[tuple[str, str, str], ...], str]


def signatures(tree: ast.Module) -> dict[str, list[Signature]]:
    """Qualified name -> signatures of its overloads, in order; classes map to []."""
    found: dict[str, list[Signature]] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            # The exception classes are the package's (their __module__ is quillfen, so that
            # they pickle by that name): the generator imports them from there.
            if isinstance(node, ast.ImportFrom) and node.module == "quillfen":
                found.update((prefix + alias.name, []) for alias in node.names)
            elif isinstance(node, ast.ClassDef):
                found[prefix + node.name] = []
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                found.setdefault(prefix + node.name, []).append(signature_of(node))

    visit(tree.body, "")
    return found


def signature_of(node: ast.FunctionDef) -> Signature:
    def text(annotation: ast.expr | None) -> str:
        return "" if annotation is None else ast.unparse(annotation)

    a = node.args
    params = [("positional", p.arg, text(p.annotation)) for p in a.posonlyargs + a.args]
    if a.vararg:
        params.append(("*", a.vararg.arg, text(a.vararg.annotation)))
    params += [("keyword", p.arg, text(p.annotation)) for p in a.kwonlyargs]
    if a.kwarg:
        params.append(("**", a.kwarg.arg, text(a.kwarg.annotation)))
    return tuple(params), text(node.returns)


def matched_by_binding(signature: Signature) -> bool:
    """pybind11 shows ``*args, **kwargs``: the binding matches the arguments itself."""
    kinds = [kind for kind, _, _ in signature[0]]
    return "*" in kinds and "**" in kinds


def annotation_differs(generated: str, written: str) -> bool:
    # pybind11 reports py::dict and py::list results bare; the stub gives their items.
    if generated in ("dict", "list") and written.startswith(generated + "["):
        return False
    if generated == INT_PARAMETER and written == "int":
        return False
    return generated != written


def compare(name: str, generated: Signature, written: Signature) -> Iterator[str]:
    gen_params, gen_return = generated
    own_params, own_return = written
    if [(k, n) for k, n, _ in gen_params] != [(k, n) for k, n, _ in own_params]:
        yield f"{name}: parameters {format_params(own_params)} in the stub, {format_params(gen_params)} generated"
    else:
        for (_, param, gen), (_, _, own) in zip(gen_params, own_params, strict=True):
            if REFINED.get((name, param)) != (gen, own) and annotation_differs(gen, own):
                yield f"{name}({param}): stub says {own or '(none)'}, generated {gen or '(none)'}"
    if REFINED.get((name, "return")) == (gen_return, own_return):
        return
    if annotation_differs(gen_return, own_return):
        yield f"{name}: stub returns {own_return}, generated {gen_return}"


def format_params(params: tuple[tuple[str, str, str], ...]) -> str:
    prefix = {"positional": "", "keyword": "", "*": "*", "**": "**"}
    return "(" + ", ".join(prefix[kind] + name for kind, name, _ in params) + ")"


def raises(function: Callable[..., object], *args: object, **kwargs: object) -> BaseException | None:
    try:
        function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001  the probes look at whatever the module raises
        return error
    return None


def written_params(signature: Signature) -> list[str]:
    return [name for kind, name, _ in signature[0] if kind in ("positional", "keyword") and name != "self"]


def probe_keyword_constructor(signature: Signature) -> Iterator[str]:
    """Quillfen(**logon): each name is required; all of them (of a wrong type) pass the name check."""
    names = written_params(signature)
    for missing in names:
        error = raises(quillfen.Quillfen, **{n: 0 for n in names if n != missing})
        if not isinstance(error, ValueError):
            yield f"Quillfen(**kwargs) without {missing!r}: expected ValueError, got {error!r}"
    error = raises(quillfen.Quillfen, **dict.fromkeys(names, 0))
    if error is None or isinstance(error, ValueError):
        yield f"Quillfen(**kwargs) with {names}: the module wants other names ({error!r})"


def probe_connect(signature: Signature) -> Iterator[str]:
    """connect(user, passwd, ashost, sysnr): a wrong-typed argument is named, by position and by keyword."""
    names = written_params(signature)
    for index, name in enumerate(names):
        values: list[object] = ["x"] * len(names)
        values[index] = 0
        by_position = raises(quillfen.Quillfen().connect, *values)
        by_keyword = raises(quillfen.Quillfen().connect, **dict(zip(names, values, strict=True)))
        for how, error in (("position", by_position), ("keyword", by_keyword)):
            if not (isinstance(error, TypeError) and f"argument '{name}'" in str(error)):
                yield f"connect(): {name!r} by {how} at {index}: expected a TypeError naming it, got {error!r}"
    error = raises(quillfen.Quillfen().connect, *(["x"] * (len(names) + 1)))
    if not isinstance(error, TypeError):
        yield f"connect() takes more than {len(names)} arguments ({error!r})"


def probe_call(signature: Signature) -> Iterator[str]:
    """call(func, **params): func by position or keyword, any parameter name accepted."""
    (func,) = written_params(signature)
    caller = quillfen.SapFunctionCaller(quillfen.Quillfen())
    for how, error in (
        ("position", raises(caller.call, "RFC_PING", ANY_PARAMETER="x")),
        ("keyword", raises(caller.call, **{func: "RFC_PING"})),
    ):
        if isinstance(error, TypeError):
            yield f"call(): {func!r} by {how} refused: {error}"


PROBES = {
    ("Quillfen.__init__", 1): probe_keyword_constructor,
    ("Quillfen.connect", 0): probe_connect,
    ("SapFunctionCaller.call", 0): probe_call,
}


def check_installed_copies() -> Iterator[str]:
    package = pathlib.Path(quillfen._native.__file__).parent
    if not (package / "py.typed").is_file():
        yield f"no py.typed installed in {package}"
    installed = package / SOURCE_STUB.name
    if not installed.is_file():
        yield f"no stub installed: {installed}"
    elif installed.read_bytes() != SOURCE_STUB.read_bytes():
        yield f"{installed} differs from {SOURCE_STUB}: reinstall"


def check_stubtest() -> Iterator[str]:
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quillfen._native", "--allowlist", str(ALLOWLIST)],
        capture_output=True,
        text=True,
        cwd=tempfile.gettempdir(),
        check=False,
    )
    if run.returncode != 0:
        yield "stubtest:\n" + run.stdout + run.stderr


def check_generated() -> Iterator[str]:
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "quillfen._native", "-o", out],
            capture_output=True,
            text=True,
            check=False,
        )
        generated_file = pathlib.Path(out) / "quillfen" / "_native.pyi"
        if not generated_file.is_file():
            yield f"pybind11-stubgen failed:\n{run.stdout}{run.stderr}"
            return
        generated = signatures(ast.parse(generated_file.read_text(encoding="utf-8")))
    written = signatures(ast.parse(SOURCE_STUB.read_text(encoding="utf-8")))
    for name in sorted(generated.keys() - written.keys()):
        yield f"{name}: in the module, not in the stub"
    for name in sorted(written.keys() - generated.keys()):
        yield f"{name}: in the stub, not in the module"
    probed = set()
    for name in sorted(generated.keys() & written.keys()):
        gen, own = generated[name], written[name]
        if len(gen) != len(own):
            yield f"{name}: {len(own)} overloads in the stub, {len(gen)} generated"
            continue
        for index, (g, w) in enumerate(zip(gen, own, strict=True)):
            if not matched_by_binding(g):
                yield from compare(name, g, w)
                continue
            probe = PROBES.get((name, index))
            if probe is None:
                yield f"{name} (overload {index}): the binding takes *args, **kwargs; write its parameters and a probe"
                continue
            probed.add((name, index))
            yield from probe(w)
    for name, index in sorted(PROBES.keys() - probed):
        yield f"{name} (overload {index}): probed, but pybind11 now shows its parameters; compare it instead"


def main() -> int:
    problems = [*check_installed_copies(), *check_stubtest(), *check_generated()]
    for problem in problems:
        print(f"check_stubs: {problem}", file=sys.stderr)
    if not problems:
        print(f"check_stubs: {SOURCE_STUB.name} matches {quillfen._native.__file__}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
