"""IDocs: build, check, convert, send and receive them by the IDoc type's own definition.

An IDoc is a control record (EDI_DC40) and a tree of segments, each a flat list of
character fields laid out in the 1,000 characters of a data record's SDATA. The layout
comes from the system that sends or receives the IDoc (IDOCTYPE_READ_COMPLETE), never from
a copy of it: ``IDocType.read(caller, "ORDERS05")``. Positions in SDATA count UTF-16 units,
as SAP's do, so a character outside the BMP takes two.

    orders = IDocType.read(caller, "ZQF_ORDERS01")
    doc = orders.new(message_type="ZQF_ORDERS", sender=Partner("QUILLFEN", "LS", "PYCLIENT"),
                     receiver=Partner("SAPSIM", "LS", "SIMCLNT001"))
    item = doc.add("Z1ITEM", POSITION="10", QUANTITY="5")
    item.add("Z1ITEM_TEXT", TEXT="fragile")
    doc.validate()
"""

from __future__ import annotations

import dataclasses
import datetime
import inspect
import threading
import weakref
import xml.etree.ElementTree as ElementTree
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any
from xml.parsers import expat

from quillfen._native import Quillfen, RfcError, SapFunctionCaller

if TYPE_CHECKING:
    from quillfen.luws import LuwStore
    from quillfen.server import Server

__all__ = [
    "CONTROL_FIELDS",
    "MAX_SDATA",
    "Control",
    "IDoc",
    "IDocError",
    "IDocType",
    "Partner",
    "Segment",
    "SegmentField",
    "SegmentType",
    "read_xml",
    "send_idocs",
    "serve_idocs",
    "to_arrow",
    "to_xml",
]

MAX_SDATA = 1000
MAX_SEGNUM = 999_999
# The fields of the control record, in the order IDoc-XML writes them. Their positions and a few
# lengths are not documented: records are sent and read by field name only.
CONTROL_FIELDS = (
    "TABNAME", "MANDT", "DOCNUM", "DOCREL", "STATUS", "DIRECT", "OUTMOD", "EXPRSS", "TEST",
    "IDOCTYP", "CIMTYP", "MESTYP", "MESCOD", "MESFCT", "STD", "STDVRS", "STDMES",
    "SNDPOR", "SNDPRT", "SNDPFC", "SNDPRN", "SNDSAD", "SNDLAD",
    "RCVPOR", "RCVPRT", "RCVPFC", "RCVPRN", "RCVSAD", "RCVLAD",
    "CREDAT", "CRETIM", "REFINT", "REFGRP", "REFMES", "ARCKEY", "SERIAL",
)  # fmt: skip
_CONTROL_NAMES = frozenset(CONTROL_FIELDS)


class IDocError(ValueError):
    """An IDoc that its type does not allow, or a value that does not fit: names the segment
    (and field) where it can."""

    def __init__(self, message: str, segment: str = "", field: str = "") -> None:
        super().__init__(message)
        self.segment = segment
        self.field = field


def units(text: str) -> int:
    """The length of text in UTF-16 units, as SDATA counts it."""
    return len(text) + sum(1 for character in text if ord(character) > 0xFFFF)


def _text(value: object) -> str:
    """A field value as text: dates and times in SAP's forms, None empty, trailing blanks off."""
    if value is None:
        return ""
    if isinstance(value, datetime.datetime):
        raise TypeError("a datetime is two fields in an IDoc; give its date and time apart")
    if isinstance(value, datetime.date):
        return value.strftime("%Y%m%d")
    if isinstance(value, datetime.time):
        return value.strftime("%H%M%S")
    if not isinstance(value, str):
        raise TypeError(f"an IDoc's field values are text, not {type(value).__name__}")
    return value.rstrip(" ")


def _number(value: object) -> int:
    """SEGNUM or PSGNUM: digits, or a number."""
    if isinstance(value, int):
        return value
    text = _text(value).strip()
    if text and not text.isdigit():
        raise IDocError(f"{text!r} is no segment number")
    return int(text or 0)


# ---- the type ----


@dataclass(frozen=True)
class SegmentField:
    """A field of a segment: its length and its offset in SDATA, both in UTF-16 units."""

    name: str
    length: int
    offset: int
    text: str = ""
    datatype: str = "CHAR"


@dataclass(frozen=True)
class SegmentType:
    """A segment of an IDoc type: its place in the tree, its occurrences under one parent
    (under the IDoc at the top), and its fields."""

    name: str
    parent: str | None
    mandatory: bool
    min: int
    max: int
    level: int
    fields: tuple[SegmentField, ...]
    definition: str = ""
    text: str = ""
    _by_name: dict[str, SegmentField] = dataclasses.field(default_factory=dict, init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        self._by_name.update((f.name, f) for f in self.fields)
        end = max((f.offset + f.length for f in self.fields), default=0)
        if end > MAX_SDATA:
            raise IDocError(f"segment {self.name}: its fields end at {end}, past SDATA's {MAX_SDATA}", self.name)

    def field(self, name: str) -> SegmentField:
        try:
            return self._by_name[name]
        except KeyError:
            known = ", ".join(self._by_name)
            raise IDocError(f"segment {self.name} has no field {name} (it has {known})", self.name, name) from None

    @property
    def length(self) -> int:
        """Where its last field ends in SDATA."""
        return max((f.offset + f.length for f in self.fields), default=0)


@dataclass(frozen=True)
class Partner:
    """A sender or receiver of IDocs: port, partner type (LS, KU, ...), number, function."""

    port: str = ""
    type: str = ""
    number: str = ""
    function: str = ""


_cache_lock = threading.Lock()
_types: dict[tuple[str, str, str], IDocType] = {}
_system_ids: weakref.WeakKeyDictionary[Any, str] = weakref.WeakKeyDictionary()


def _function_caller(caller: SapFunctionCaller | Quillfen) -> SapFunctionCaller:
    return SapFunctionCaller(caller) if isinstance(caller, Quillfen) else caller


def _system_id(caller: SapFunctionCaller | Quillfen) -> str:
    """The system ID the caller talks to: types are cached per system."""
    if isinstance(caller, Quillfen):
        return str(caller.attributes()["sysid"])
    with _cache_lock:
        known = _system_ids.get(caller)
    if known is None:
        known = str(caller.invoke("RFC_SYSTEM_INFO")["RFCSI_EXPORT"]["RFCSYSID"])
        with _cache_lock:
            _system_ids[caller] = known
    return known


class IDocType:
    """An IDoc type (basic type, optionally with an extension): its segments in the type's order."""

    def __init__(self, name: str, segments: Iterable[SegmentType], extension: str = "") -> None:
        self.name = name
        self.extension = extension
        self.segments: tuple[SegmentType, ...] = tuple(segments)
        self._by_name = {s.name: s for s in self.segments}
        self._children: dict[str | None, tuple[SegmentType, ...]] = {}
        for segment in self.segments:
            if segment.parent is not None and segment.parent not in self._by_name:
                raise IDocError(f"segment {segment.name}: its parent {segment.parent} is not in {name}", segment.name)
            self._children[segment.parent] = (*self._children.get(segment.parent, ()), segment)

    def __repr__(self) -> str:
        return f"<IDocType {self.name}{'/' + self.extension if self.extension else ''}: {len(self.segments)} segments>"

    @classmethod
    def read(cls, caller: SapFunctionCaller | Quillfen, name: str, extension: str = "") -> IDocType:
        """The type as the system describes it (IDOCTYPE_READ_COMPLETE), read once per system."""
        key = (_system_id(caller), name, extension)
        with _cache_lock:
            known = _types.get(key)
        if known is not None:
            return known
        result = _function_caller(caller).invoke("IDOCTYPE_READ_COMPLETE", PI_IDOCTYP=name, PI_CIMTYP=extension)
        read = cls.from_description(name, result["PT_SEGMENTS"], result["PT_FIELDS"], extension)
        with _cache_lock:
            return _types.setdefault(key, read)

    @staticmethod
    def forget() -> None:
        """Forgets the types read: the next read asks the system again."""
        with _cache_lock:
            _types.clear()
            _system_ids.clear()

    @classmethod
    def from_description(
        cls,
        name: str,
        segments: Sequence[Mapping[str, Any]],
        fields: Sequence[Mapping[str, Any]],
        extension: str = "",
    ) -> IDocType:
        """The type from IDOCTYPE_READ_COMPLETE's PT_SEGMENTS and PT_FIELDS rows."""
        by_segment: dict[str, list[SegmentField]] = {}
        for row in fields:
            entry = SegmentField(
                name=str(row["FIELDNAME"]),
                length=int(row["EXTLEN"]),
                offset=int(row["BYTE_FIRST"]) - 1,
                text=str(row.get("DESCRP", "")),
                datatype=str(row.get("DATATYPE", "CHAR")),
            )
            by_segment.setdefault(str(row["SEGMENTTYP"]), []).append(entry)
        return cls(name, [_segment_type(row, by_segment) for row in segments], extension)

    def segment(self, name: str) -> SegmentType:
        try:
            return self._by_name[name]
        except KeyError:
            raise IDocError(f"{name} is not a segment of IDoc type {self.name}", name) from None

    def children(self, parent: str | None) -> tuple[SegmentType, ...]:
        """The segments that may hang under parent (None: at the top), in the type's order."""
        return self._children.get(parent, ())

    def new(
        self,
        message_type: str,
        sender: Partner = Partner(),
        receiver: Partner = Partner(),
        **control: str,
    ) -> IDoc:
        """An empty IDoc of this type with its control record filled for sending into SAP."""
        values = {
            "TABNAME": "EDI_DC40", "DIRECT": "2", "IDOCTYP": self.name, "CIMTYP": self.extension,
            "MESTYP": message_type,
            "SNDPOR": sender.port, "SNDPRT": sender.type, "SNDPFC": sender.function, "SNDPRN": sender.number,
            "RCVPOR": receiver.port, "RCVPRT": receiver.type, "RCVPFC": receiver.function, "RCVPRN": receiver.number,
        }  # fmt: skip
        values.update(control)
        return IDoc(self, values)

    def tree(self) -> Iterator[tuple[int, SegmentType]]:
        """The segments depth first with their depth (0 at the top), for showing the tree."""

        def walk(parent: str | None, depth: int) -> Iterator[tuple[int, SegmentType]]:
            for segment in self.children(parent):
                yield depth, segment
                yield from walk(segment.name, depth + 1)

        return walk(None, 0)


def _segment_type(row: Mapping[str, Any], fields: Mapping[str, list[SegmentField]]) -> SegmentType:
    name = str(row["SEGMENTTYP"])
    return SegmentType(
        name=name,
        parent=str(row["PARSEG"]) or None,
        mandatory=str(row.get("MUSTFL", "")).strip() != "",
        min=int(row["OCCMIN"]),
        max=int(row["OCCMAX"]),
        level=int(row["HLEVEL"]),
        fields=tuple(sorted(fields.get(name, []), key=lambda f: f.offset)),
        definition=str(row.get("SEGMENTDEF", "")),
        text=str(row.get("DESCRP", "")),
    )


# ---- the records ----


class Control:
    """The control record: EDI_DC40's fields by name, as text (missing ones are empty)."""

    __slots__ = ("_values",)
    _values: dict[str, str]

    def __init__(self, values: Mapping[str, object] | None = None) -> None:
        object.__setattr__(self, "_values", {})
        for name, value in (values or {}).items():
            self[name] = value

    def __getitem__(self, name: str) -> str:
        if name not in _CONTROL_NAMES:
            raise KeyError(f"EDI_DC40 has no field {name}")
        return self._values.get(name, "")

    def __setitem__(self, name: str, value: object) -> None:
        if name not in _CONTROL_NAMES:
            raise IDocError(f"EDI_DC40 has no field {name}", "EDI_DC40", name)
        text = _text(value)
        if text:
            self._values[name] = text
        else:
            self._values.pop(name, None)

    def __getattr__(self, name: str) -> str:
        if name not in _CONTROL_NAMES:
            raise AttributeError(f"EDI_DC40 has no field {name}")
        return self[name]

    def __setattr__(self, name: str, value: object) -> None:
        self[name] = value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Control) and self._values == other._values

    def __repr__(self) -> str:
        return f"Control({self._values!r})"

    def to_dict(self) -> dict[str, str]:
        """The fields that are not empty, in EDI_DC40's order."""
        return {name: self._values[name] for name in CONTROL_FIELDS if name in self._values}


class Segment:
    """A segment of an IDoc: its type's fields by name (text; unset ones empty) and its children."""

    __slots__ = ("_idoc_type", "_values", "children", "type")
    _idoc_type: IDocType
    _values: dict[str, str]
    children: list[Segment]
    type: SegmentType

    def __init__(self, idoc_type: IDocType, segment_type: SegmentType, values: Mapping[str, object]) -> None:
        object.__setattr__(self, "_idoc_type", idoc_type)
        object.__setattr__(self, "type", segment_type)
        object.__setattr__(self, "_values", {})
        object.__setattr__(self, "children", [])
        for name, value in values.items():
            self[name] = value

    def __getitem__(self, name: str) -> str:
        self.type.field(name)
        return self._values.get(name, "")

    def __setitem__(self, name: str, value: object) -> None:
        definition = self.type.field(name)
        text = _text(value)
        if units(text) > definition.length:
            raise IDocError(
                f"{self.type.name}-{name}: {units(text)} characters are longer than the field's {definition.length}",
                self.type.name,
                name,
            )
        if text:
            self._values[name] = text
        else:
            self._values.pop(name, None)

    def __getattr__(self, name: str) -> str:
        try:
            return self[name]
        except IDocError as error:
            raise AttributeError(str(error)) from None

    def __setattr__(self, name: str, value: object) -> None:
        self[name] = value

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, Segment)
            and self.type.name == other.type.name
            and self._values == other._values
            and self.children == other.children
        )

    def __repr__(self) -> str:
        return f"<Segment {self.type.name} {self._values!r}: {len(self.children)} children>"

    @property
    def name(self) -> str:
        return self.type.name

    def values(self) -> dict[str, str]:
        """The fields that are not empty, in the segment's order."""
        return {f.name: self._values[f.name] for f in self.type.fields if f.name in self._values}

    def add(self, segment: str, **values: object) -> Segment:
        """A new child segment, placed after the children the type's order puts before it."""
        return _insert(self._idoc_type, self.children, self.type.name, segment, values)

    def segments(self, name: str | None = None) -> list[Segment]:
        """This segment's descendants depth first (of one segment type, if named)."""
        return [s for s in _walk(self.children) if name is None or s.type.name == name]

    def sdata(self) -> str:
        """The fields laid out at their positions, trailing blanks stripped."""
        pieces: list[str] = []
        end = 0
        for definition in self.type.fields:
            value = self._values.get(definition.name, "")
            if not value:
                continue
            pieces.append(" " * (definition.offset - end) + value)
            end = definition.offset + units(value)
        return "".join(pieces)

    @classmethod
    def from_sdata(cls, idoc_type: IDocType, segment_type: SegmentType, sdata: str) -> Segment:
        """A segment decoded from SDATA by its fields' positions."""
        if units(sdata) > segment_type.length:
            raise IDocError(
                f"segment {segment_type.name}: SDATA has {units(sdata)} characters, past its {segment_type.length}",
                segment_type.name,
            )
        encoded = sdata.encode("utf-16-le", "surrogatepass")
        values: dict[str, str] = {}
        for definition in segment_type.fields:
            piece = encoded[2 * definition.offset : 2 * (definition.offset + definition.length)]
            try:
                values[definition.name] = piece.decode("utf-16-le").rstrip(" ")
            except UnicodeDecodeError:
                raise IDocError(
                    f"{segment_type.name}-{definition.name}: a character is cut at the field's edge in SDATA",
                    segment_type.name,
                    definition.name,
                ) from None
        return cls(idoc_type, segment_type, values)


def _walk(segments: Iterable[Segment]) -> Iterator[Segment]:
    for segment in segments:
        yield segment
        yield from _walk(segment.children)


def _insert(
    idoc_type: IDocType, siblings: list[Segment], parent: str | None, name: str, values: Mapping[str, object]
) -> Segment:
    """add(): the segment must hang under parent; it goes after the siblings of its own type
    and of the types before it in the type's order."""
    segment_type = idoc_type.segment(name)
    if segment_type.parent != parent:
        where = f"under {parent}" if parent else "at the top"
        home = f"under {segment_type.parent}" if segment_type.parent else "at the top"
        raise IDocError(f"segment {name} cannot be added {where}: it belongs {home}", name)
    segment = Segment(idoc_type, segment_type, values)
    order = {s.name: i for i, s in enumerate(idoc_type.children(parent))}
    position = len(siblings)
    while position > 0 and order[siblings[position - 1].type.name] > order[name]:
        position -= 1
    siblings.insert(position, segment)
    return segment


class IDoc:
    """One IDoc: its control record and its tree of segments (``children`` at the top)."""

    def __init__(self, idoc_type: IDocType, control: Mapping[str, object] | None = None) -> None:
        self.type = idoc_type
        self.control = Control(control)
        self.children: list[Segment] = []

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, IDoc)
            and self.type.name == other.type.name
            and self.control == other.control
            and self.children == other.children
        )

    def __repr__(self) -> str:
        count = sum(1 for _ in _walk(self.children))
        return f"<IDoc {self.type.name} {self.control.MESTYP} DOCNUM={self.control.DOCNUM!r}: {count} segments>"

    def add(self, segment: str, **values: object) -> Segment:
        """A new top segment, placed after the ones the type's order puts before it."""
        return _insert(self.type, self.children, None, segment, values)

    def segments(self, name: str | None = None) -> list[Segment]:
        """Every segment depth first (of one segment type, if named)."""
        return [s for s in _walk(self.children) if name is None or s.type.name == name]

    def validate(self) -> None:
        """Raises IDocError, naming the segment, for a segment where the type does not allow it,
        out of the type's order, more often or less often than allowed, or too long for SDATA."""
        _check_children(self.type, None, self.children, "at the top")
        if sum(1 for _ in _walk(self.children)) > MAX_SEGNUM:
            raise IDocError(f"an IDoc has at most {MAX_SEGNUM} segments")

    # ---- records ----

    def records(self, docnum: str | None = None) -> tuple[dict[str, str], list[dict[str, str]]]:
        """The control record and the data records (SEGNAM, DOCNUM, SEGNUM, PSGNUM, HLEVEL,
        SDATA) as sent: segments numbered from 1 depth first, each with its parent's number."""
        number = self.control.DOCNUM if docnum is None else docnum
        control = {**self.control.to_dict(), "DOCNUM": number}
        rows: list[dict[str, str]] = []

        def number_segment(segment: Segment, parent: int) -> None:
            own = len(rows) + 1
            sdata = segment.sdata()
            if units(sdata) > MAX_SDATA:
                raise IDocError(f"segment {segment.name}: SDATA of {units(sdata)} characters is over {MAX_SDATA}")
            rows.append(
                {
                    "SEGNAM": segment.name,
                    "DOCNUM": number,
                    "SEGNUM": f"{own:06d}",
                    "PSGNUM": f"{parent:06d}",
                    "HLEVEL": f"{segment.type.level:02d}",
                    "SDATA": sdata,
                }
            )
            for child in segment.children:
                number_segment(child, own)

        for top in self.children:
            number_segment(top, 0)
        return control, rows

    @classmethod
    def from_records(
        cls, idoc_type: IDocType, control: Mapping[str, object], data: Iterable[Mapping[str, object]]
    ) -> IDoc:
        """An IDoc decoded from its control record and its data records (in SEGNUM order). The tree
        is the one the records describe, each segment under the one its PSGNUM names: validate()
        holds it against the type."""
        doc = cls(idoc_type, {k: v for k, v in control.items() if k in _CONTROL_NAMES})
        by_number: dict[int, Segment] = {}
        for row in data:
            name = _text(row.get("SEGNAM"))
            segment = Segment.from_sdata(idoc_type, idoc_type.segment(name), str(row.get("SDATA") or ""))
            parent = _number(row.get("PSGNUM"))
            if parent and parent not in by_number:
                raise IDocError(f"segment {name}: its PSGNUM {parent} is no segment before it", name)
            (by_number[parent].children if parent else doc.children).append(segment)
            by_number[_number(row.get("SEGNUM"))] = segment
        return doc

    # ---- formats ----

    def to_dict(self) -> dict[str, Any]:
        """A plain form: the type, the control record's fields and the segments, each
        {"segment", "fields", "children"}; empty fields and children are left out."""
        return {
            "idoc_type": self.type.name,
            "extension": self.type.extension,
            "control": self.control.to_dict(),
            "segments": [_segment_dict(s) for s in self.children],
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], idoc_type: IDocType) -> IDoc:
        """The IDoc of to_dict(), as given: validate() checks the tree."""
        if data.get("idoc_type", idoc_type.name) != idoc_type.name:
            raise IDocError(f"the IDoc is of type {data.get('idoc_type')}, not {idoc_type.name}")
        doc = cls(idoc_type, data.get("control", {}))

        def build(entries: Iterable[Mapping[str, Any]], siblings: list[Segment]) -> None:
            for entry in entries:
                segment = Segment(idoc_type, idoc_type.segment(str(entry["segment"])), entry.get("fields", {}))
                siblings.append(segment)
                build(entry.get("children", ()), segment.children)

        build(data.get("segments", ()), doc.children)
        return doc

    def to_xml(self) -> str:
        """The IDoc in SAP's IDoc-XML form: the root named after the type, one IDOC BEGIN="1"."""
        return to_xml([self])

    @classmethod
    def from_xml(
        cls,
        text: str | bytes,
        idoc_type: IDocType | None = None,
        *,
        caller: SapFunctionCaller | Quillfen | None = None,
    ) -> IDoc:
        """The one IDoc of an IDoc-XML document (read_xml for several)."""
        docs = read_xml(text, idoc_type, caller=caller)
        if len(docs) != 1:
            raise IDocError(f"the document holds {len(docs)} IDocs, not one (read_xml reads them all)")
        return docs[0]


def _segment_dict(segment: Segment) -> dict[str, Any]:
    entry: dict[str, Any] = {"segment": segment.name, "fields": segment.values()}
    if segment.children:
        entry["children"] = [_segment_dict(child) for child in segment.children]
    return entry


def _check_children(idoc_type: IDocType, parent: str | None, children: Sequence[Segment], where: str) -> None:
    allowed = idoc_type.children(parent)
    order = {s.name: i for i, s in enumerate(allowed)}
    counts: Counter[str] = Counter()
    last = 0
    for child in children:
        name = child.type.name
        if name not in order:
            home = f"under {child.type.parent}" if child.type.parent else "at the top"
            raise IDocError(f"segment {name} is {where}, but it belongs {home}", name)
        if order[name] < last:
            raise IDocError(f"segment {name} comes after {allowed[last].name} {where}, against the type's order", name)
        last = order[name]
        counts[name] += 1
        if counts[name] > child.type.max:
            raise IDocError(f"segment {name} occurs more than {child.type.max} times {where}", name)
        _check_children(idoc_type, name, child.children, f"under {name}")
    for segment in allowed:
        if counts[segment.name] < segment.min:
            raise IDocError(
                f"segment {segment.name} is mandatory (at least {segment.min}) and missing {where}", segment.name
            )


# ---- IDoc-XML ----


def to_xml(docs: Iterable[IDoc]) -> str:
    """IDocs of one type as one IDoc-XML document."""
    docs = list(docs)
    if not docs:
        raise IDocError("no IDoc to write")
    root_name = docs[0].type.extension or docs[0].type.name
    root = ElementTree.Element(root_name)
    for doc in docs:
        if (doc.type.extension or doc.type.name) != root_name:
            raise IDocError(f"one IDoc-XML document holds IDocs of one type: {root_name}, not {doc.type.name}")
        element = ElementTree.SubElement(root, "IDOC", BEGIN="1")
        control = ElementTree.SubElement(element, "EDI_DC40", SEGMENT="1")
        for name, value in doc.control.to_dict().items():
            ElementTree.SubElement(control, name).text = value
        for segment in doc.children:
            _segment_xml(element, segment)
    ElementTree.indent(root)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ElementTree.tostring(root, encoding="unicode") + "\n"


def _segment_xml(parent: ElementTree.Element, segment: Segment) -> None:
    element = ElementTree.SubElement(parent, segment.name, SEGMENT="1")
    for name, value in segment.values().items():
        ElementTree.SubElement(element, name).text = value
    for child in segment.children:
        _segment_xml(element, child)


def _parse(text: str | bytes) -> ElementTree.Element:
    """The document's elements. A DTD (and with it every entity declaration) is refused: IDoc-XML
    has none, and entities are how a hostile document blows up in memory."""
    parser = expat.ParserCreate()
    builder = ElementTree.TreeBuilder()

    def refuse(*_: object) -> None:
        raise IDocError("an IDoc-XML document has no DTD or entity declarations")

    parser.StartDoctypeDeclHandler = refuse
    parser.EntityDeclHandler = refuse
    parser.StartElementHandler = builder.start
    parser.EndElementHandler = builder.end
    parser.CharacterDataHandler = builder.data
    try:
        parser.Parse(text, True)
    except expat.ExpatError as error:
        raise IDocError(f"not well-formed XML: {error}") from None
    return builder.close()


def read_xml(
    text: str | bytes, idoc_type: IDocType | None = None, *, caller: SapFunctionCaller | Quillfen | None = None
) -> list[IDoc]:
    """The IDocs of an IDoc-XML document, by idoc_type, or by the type its root names as the
    system of caller describes it."""
    root = _parse(text)
    if idoc_type is None:
        if caller is None:
            raise TypeError("read_xml needs the IDoc type, or a caller to read it from the system")
        idoc_type = _type_of_document(root, caller)
    if root.tag not in (idoc_type.name, idoc_type.extension):
        raise IDocError(f"the document's root is {root.tag}, not the IDoc type {idoc_type.name}")
    docs = []
    for element in root:
        if element.tag != "IDOC":
            raise IDocError(f"{root.tag} holds IDOC elements, not {element.tag}")
        docs.append(_idoc_of(element, idoc_type))
    return docs


def _type_of_document(root: ElementTree.Element, caller: SapFunctionCaller | Quillfen) -> IDocType:
    control = root.find("IDOC/EDI_DC40")
    name = (control.findtext("IDOCTYP") if control is not None else None) or root.tag
    extension = (control.findtext("CIMTYP") if control is not None else None) or ""
    return IDocType.read(caller, name.strip(), extension.strip())


def _idoc_of(element: ElementTree.Element, idoc_type: IDocType) -> IDoc:
    children = list(element)
    if not children or children[0].tag != "EDI_DC40":
        raise IDocError("an IDOC element starts with its control record EDI_DC40")
    doc = IDoc(idoc_type, {field.tag: field.text or "" for field in children[0]})

    def build(nodes: Iterable[ElementTree.Element], siblings: list[Segment]) -> None:
        for node in nodes:
            segment_type = idoc_type.segment(node.tag)
            values = {f.tag: f.text or "" for f in node if "SEGMENT" not in f.attrib}
            segment = Segment(idoc_type, segment_type, values)
            siblings.append(segment)
            build((f for f in node if "SEGMENT" in f.attrib), segment.children)

    build(children[1:], doc.children)
    return doc


# ---- Arrow ----


def to_arrow(docs: Iterable[IDoc]) -> dict[str, Any]:
    """One pyarrow Table per segment type of the IDocs' types (and EDI_DC40 for the control
    records): DOCNUM, SEGNUM and PSGNUM beside the segment's fields, one row per segment."""
    import pyarrow as pa

    columns: dict[str, dict[str, list[Any]]] = {}
    controls: dict[str, list[Any]] = {name: [] for name in CONTROL_FIELDS}
    for doc in docs:
        for segment_type in doc.type.segments:
            columns.setdefault(
                segment_type.name,
                {"DOCNUM": [], "SEGNUM": [], "PSGNUM": [], **{f.name: [] for f in segment_type.fields}},
            )
        control, rows = doc.records()
        for name in CONTROL_FIELDS:
            controls[name].append(control.get(name, ""))
        for row, segment in zip(rows, _walk(doc.children), strict=True):
            table = columns[segment.name]
            table["DOCNUM"].append(row["DOCNUM"])
            table["SEGNUM"].append(int(row["SEGNUM"]))
            table["PSGNUM"].append(int(row["PSGNUM"]))
            for definition in segment.type.fields:
                table[definition.name].append(segment[definition.name])
    tables = {"EDI_DC40": pa.table({name: pa.array(values, pa.string()) for name, values in controls.items()})}
    for name, table in columns.items():
        arrays = {
            column: pa.array(values, pa.int32() if column in ("SEGNUM", "PSGNUM") else pa.string())
            for column, values in table.items()
        }
        tables[name] = pa.table(arrays)
    return tables


# ---- sending ----

# The control record's fields that say where an IDoc goes: SAP refuses it without them.
_ADDRESS_FIELDS = ("MESTYP", "SNDPRT", "SNDPRN", "RCVPRT", "RCVPRN")


def send_idocs(caller: SapFunctionCaller, docs: Iterable[IDoc], *, store: LuwStore | None = None) -> str:
    """caller.send_idocs(docs, store=...): the IDocs as one tRFC LUW of IDOC_INBOUND_ASYNCHRONOUS,
    exactly once through the store (see caller.transaction); returns the LUW's TID.

    Every IDoc is validated and its records numbered before anything is sent: one that does not
    pass raises IDocError and nothing is sent. The control records are filled where empty
    (TABNAME, DIRECT 2, IDOCTYP, CIMTYP, CREDAT/CRETIM now, DOCNUM 1, 2, ... unless given; the
    DOCNUMs of one LUW differ, since the receiver gives each data record to its IDoc by DOCNUM),
    and the IDocs keep what was sent."""
    docs = list(docs)
    if not docs:
        raise IDocError("no IDoc to send")
    filled = _filled_controls(docs)
    controls: list[dict[str, str]] = []
    data: list[dict[str, str]] = []
    for doc, control in zip(docs, filled, strict=True):
        doc.validate()
        sent = IDoc(doc.type, control)
        sent.children = doc.children
        control_record, rows = sent.records()
        controls.append(control_record)
        data.extend(rows)
    from quillfen.luws import Transaction

    with Transaction(caller, store, None) as luw:
        luw.call(INBOUND_FUNCTION, IDOC_CONTROL_REC_40=controls, IDOC_DATA_REC_40=data)
    for doc, control in zip(docs, filled, strict=True):
        doc.control = Control(control)
    assert luw.tid is not None
    return luw.tid


def _filled_controls(docs: Sequence[IDoc]) -> list[dict[str, str]]:
    now = datetime.datetime.now()
    given = [doc.control.DOCNUM for doc in docs if doc.control.DOCNUM]
    if len(set(given)) != len(given):
        raise IDocError(
            "the IDocs of one LUW need DOCNUMs of their own (or none, to be numbered)", "EDI_DC40", "DOCNUM"
        )
    numbers = (f"{n:016d}" for n in range(1, len(docs) + len(given) + 1) if f"{n:016d}" not in given)
    filled = []
    for doc in docs:
        control = doc.control.to_dict()
        for name in _ADDRESS_FIELDS:
            if not control.get(name):
                raise IDocError(f"the control record of an IDoc to send needs {name}", "EDI_DC40", name)
        defaults = {
            "TABNAME": "EDI_DC40", "DIRECT": "2", "IDOCTYP": doc.type.name, "CIMTYP": doc.type.extension,
            "CREDAT": now.strftime("%Y%m%d"), "CRETIM": now.strftime("%H%M%S"),
        }  # fmt: skip
        filled.append({**{k: v for k, v in defaults.items() if v}, **control})
        if not control.get("DOCNUM"):
            filled[-1]["DOCNUM"] = next(numbers)
    return filled


# ---- receiving ----

INBOUND_FUNCTION = "IDOC_INBOUND_ASYNCHRONOUS"


class _Inbound:
    """A server's handlers of IDocs by message type, behind its one IDOC_INBOUND_ASYNCHRONOUS."""

    def __init__(self, repository: Quillfen) -> None:
        self.repository = repository
        self.handlers: dict[str, tuple[Callable[..., Any], bool]] = {}
        self.lock = threading.Lock()

    def receive(
        self,
        IDOC_CONTROL_REC_40: Sequence[Mapping[str, Any]],
        IDOC_DATA_REC_40: Sequence[Mapping[str, Any]],
        context: Any,
    ) -> None:
        docs = self.decode(IDOC_CONTROL_REC_40, IDOC_DATA_REC_40)
        by_message: dict[str, list[IDoc]] = {}
        for doc in docs:
            by_message.setdefault(doc.control.MESTYP, []).append(doc)
        with self.lock:
            handlers = {message: self.handlers.get(message) for message in by_message}
        missing = sorted(message for message, handler in handlers.items() if handler is None)
        if missing:
            # Nothing runs: the LUW fails whole, and SAP sends it again once a handler is there.
            raise IDocError(f"no handler for IDocs of message type {', '.join(missing)}")
        for message, received in by_message.items():
            entry = handlers[message]
            assert entry is not None
            handler, wants_context = entry
            if wants_context:
                handler(received, context=context)
            else:
                handler(received)

    def decode(self, controls: Sequence[Mapping[str, Any]], data: Sequence[Mapping[str, Any]]) -> list[IDoc]:
        rows: dict[str, list[Mapping[str, Any]]] = {}
        for row in data:
            rows.setdefault(_text(row.get("DOCNUM")), []).append(row)
        docs = []
        for control in controls:
            name, extension = _text(control.get("IDOCTYP")), _text(control.get("CIMTYP"))
            try:
                idoc_type = IDocType.read(self.repository, name, extension)
            except RfcError as error:
                problem = f"{error.key}: {error.message}"
                raise IDocError(f"IDoc type {name} could not be read from the repository: {problem}") from None
            docs.append(IDoc.from_records(idoc_type, control, rows.pop(_text(control.get("DOCNUM")), [])))
        if rows:
            raise IDocError(f"data records of DOCNUM {', '.join(sorted(rows))} belong to no control record")
        return docs


def serve_idocs(server: Server, message_type: str, handler: Callable[..., Any]) -> None:
    """server.idocs(message_type)(handler): installs IDOC_INBOUND_ASYNCHRONOUS on the server once,
    from its repository, and routes every IDoc of message_type to handler(docs[, context]).

    The IDocs of one call (one LUW) are decoded first, each by its type read from the repository
    once; a type the repository does not know, records that do not decode, an IDoc of a message
    type without a handler, and an exception of a handler all fail the whole call, which ABAP
    sees: in a LUW nothing of it stays, and SAP sends it again."""
    inbound = getattr(server, "_idoc_inbound", None)
    if inbound is None:
        repository = server._repository
        if repository is None:
            raise ValueError("a server that receives IDocs needs a repository, to read their types from")
        inbound = _Inbound(repository)
        server.function(INBOUND_FUNCTION)(inbound.receive)
        server._idoc_inbound = inbound  # type: ignore[attr-defined]
    wants_context = "context" in inspect.signature(handler).parameters
    with inbound.lock:
        inbound.handlers[message_type] = (handler, wants_context)
