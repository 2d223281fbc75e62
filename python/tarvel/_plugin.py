"""One plug-in instance in its helper: load, parameters, audio, settings."""

import math
import numbers
import os
import time
from collections.abc import Mapping

import numpy as np

from . import _tarvel
from ._helper import helper_path
from ._scan import scan_bundle
from ._tarvel import PluginError


class Parameter:
    """A parameter as the plug-in showed it when it was read: id, title,
    units, value (normalized, 0 to 1), default (normalized), steps (0 for a
    continuous one), display (the plug-in's text), read_only, bypass.
    str() is the display."""

    __slots__ = ("id", "title", "units", "value", "default", "steps", "display", "read_only", "bypass")

    def __init__(self, info):
        for name in self.__slots__:
            setattr(self, name, info[name])

    def __str__(self):
        return self.display

    def __repr__(self):
        units = " " + self.units if self.units else ""
        return "<Parameter %d %r = %s%s (%.6g)>" % (self.id, self.title, self.display, units, self.value)


def _number_text(value):
    """The text a number is handed to the plug-in as, for it to read as a
    plain value in its own units."""
    if isinstance(value, numbers.Integral):
        return str(int(value))
    value = float(value)
    if not math.isfinite(value):
        raise ValueError("a parameter value must be a finite number, not %r" % value)
    if value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return repr(value)


class Parameters(Mapping):
    """The plug-in's parameters by title (exact, then ignoring letter case)
    or by id. Every look-up reads them afresh from the plug-in.

    parameters["Threshold"] = -20      # a plain value, read by the plug-in
    parameters["Mode"] = "Peak"        # a text, as the plug-in writes it
    parameters.set_normalized("Threshold", 0.25)
    """

    def __init__(self, plugin):
        self._plugin = plugin

    def _session(self):
        return self._plugin._live()

    def list(self):
        """All parameters, in the plug-in's order."""
        return [Parameter(p) for p in self._session().parameters()]

    def _find(self, key):
        if isinstance(key, bool) or not isinstance(key, (str, numbers.Integral)):
            raise TypeError("a parameter is named by its title (str) or its id (int), not %r" % (key,))
        if isinstance(key, str):
            return Parameter(self._session().parameter_titled(key))
        for p in self._session().parameters():
            if p["id"] == key:
                return Parameter(p)
        raise KeyError("no parameter has the id %d" % key)

    def __getitem__(self, key):
        return self._find(key)

    def __setitem__(self, key, value):
        """A number sets the plain value (in the parameter's units) through the
        plug-in's own conversion; a str sets the value the plug-in reads it as."""
        target = self._find(key)
        if isinstance(value, str):
            text = value
        elif isinstance(value, numbers.Real) and not isinstance(value, bool):
            text = _number_text(value)
        elif isinstance(value, bool):
            text = "1" if value else "0"
        else:
            raise TypeError("a parameter is set from a number or a str, not %r" % (value,))
        self._session().set_text(target.id, text)

    def set_normalized(self, key, value):
        """Sets the normalized value (0 to 1); answers the value the plug-in
        took and its display."""
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError("a normalized value is a number from 0 to 1, not %r" % (value,))
        target = self._find(key)
        return self._session().set_normalized(target.id, float(value))

    def __iter__(self):
        return iter([p.title for p in self.list()])

    def __len__(self):
        return len(self._session().parameters())

    def __contains__(self, key):
        try:
            self._find(key)
        except KeyError:
            return False
        return True

    def __repr__(self):
        return "<Parameters of %s: %s>" % (self._plugin.name, ", ".join(p.title for p in self.list()))


def _as_audio(audio):
    """A C-contiguous float32 (channels, frames) view of `audio`, converted
    only when it is not one already."""
    array = np.asarray(audio)
    if array.dtype.kind not in "fiu":
        raise TypeError("audio must hold real numbers, not %s" % array.dtype)
    if array.ndim == 1:
        array = array.reshape(1, -1)
    elif array.ndim != 2:
        raise ValueError("audio must be (channels, frames) or one channel of frames, not %d-dimensional" % array.ndim)
    return np.ascontiguousarray(array, dtype=np.float32)


class Plugin:
    """A plug-in instance running in a helper process of its own. Use it as a
    context manager, or call close()."""

    def __init__(self, session, path, record_class):
        self._session = session
        self.path = path
        self.cid = record_class["cid"]
        self.name = record_class["name"]
        self.kind = record_class["kind"]
        self.parameters = Parameters(self)

    def _live(self):
        if self._session.closed:
            raise PluginError("the plug-in is closed")
        return self._session

    # ---- audio ----
    def process(self, audio):
        """A new (output channels, frames) float32 array: `audio` run through
        the plug-in, (channels, frames) or 1-D for one channel, any length (in
        blocks of max_block, several in flight). An instrument takes only the
        length of `audio`."""
        return self._live().process(_as_audio(audio))

    @property
    def latency(self):
        """Frames of delay the plug-in reported last."""
        return self._live().latency

    @property
    def output_channels(self):
        return self._live().output_channels

    @property
    def channels(self):
        return self._session.channels

    @property
    def sample_rate(self):
        return self._session.sample_rate

    @property
    def max_block(self):
        return self._session.max_block

    @property
    def closed(self):
        return self._session.closed

    # ---- settings ----
    def save_state(self):
        """The plug-in's settings as bytes, in tarvel's settings file form."""
        return self._live().save_state()

    def load_state(self, state):
        """Loads settings saved by save_state (or tarvel --save-state)."""
        if not isinstance(state, (bytes, bytearray, memoryview)):
            raise TypeError("settings are bytes, not %s" % type(state).__name__)
        self._live().load_state(bytes(state))

    # ---- editor ----
    def show_editor(self, title=None, poll=0.1):
        """Shows the plug-in's own editor and waits until the user closes it;
        answers the number of edits made in it. Ctrl-C closes it."""
        session = self._live()
        session.open_editor(title if title is not None else self.name)
        edits = 0
        try:
            while True:
                count, still_open = session.status()
                edits += count
                if not still_open:
                    return edits
                time.sleep(poll)
        except KeyboardInterrupt:
            if not session.closed:
                try:
                    session.close_editor()
                except PluginError:
                    pass
            raise

    # ---- the end ----
    def close(self):
        """Ends the helper. Later calls raise PluginError."""
        self._session.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        session = getattr(self, "_session", None)
        if session is not None:
            session.close()

    def __repr__(self):
        state = "closed" if self._session.closed else "open"
        return "<tarvel.Plugin %r (%s) from %s, %s>" % (self.name, self.kind, self.path, state)


def _choose(record, cid, name, instrument):
    classes = record["classes"]
    if instrument is not None:
        classes = [c for c in classes if (c["kind"] == "instrument") == bool(instrument)]
    if cid is not None:
        for c in classes:
            if c["cid"].upper() == str(cid).upper():
                return c
        raise PluginError("%s has no class %s" % (record["path"], cid))
    if name is not None:
        exact = [c for c in classes if c["name"] == name]
        folded = exact or [c for c in classes if c["name"].casefold() == str(name).casefold()]
        if len(folded) == 1:
            return folded[0]
        if not folded:
            raise PluginError("%s has no class named %r" % (record["path"], name))
        raise PluginError("%s has %d classes named %r; name one by its cid" % (record["path"], len(folded), name))
    for kind in ("effect", "instrument"):
        for c in classes:
            if c["kind"] == kind:
                return c
    raise PluginError("%s has no audio class" % record["path"])


def load(path, sample_rate=48000, channels=2, max_block=4096, cid=None, name=None, instrument=None,
         timeout=10.0, blocks_in_flight=8, editor=True, tempo=None, time_signature=None):
    """Opens a class of the bundle at `path` in a fresh helper: the one with
    the class id `cid`, else the one named `name`, else the bundle's first
    effect, else its first instrument (instrument=True or False limits the
    choice to that kind). `timeout` is how long one request or block may take
    before the plug-in is taken for hung. editor=False when show_editor
    will not be called: the helper then skips what editors need at start.
    `tempo` (beats per minute) and `time_signature` ((numerator,
    denominator)) are what every block tells the plug-in; 120 and (4, 4)
    when not given."""
    path = os.fspath(path)
    helper = helper_path()
    record = scan_bundle(path, helper=helper)
    if record["error"]:
        raise PluginError(record["error"])
    chosen = _choose(record, cid, name, instrument)
    return _open_class(helper, path, chosen, sample_rate, channels, max_block, timeout, blocks_in_flight, editor,
                       tempo, time_signature)


def choose_class(path, cid=None, name=None, instrument=None):
    """The class load() would open, from one scan of the bundle: a record
    (cid, name, kind, ...) to open again and again without scanning."""
    path = os.fspath(path)
    record = scan_bundle(path, helper=helper_path())
    if record["error"]:
        raise PluginError(record["error"])
    return _choose(record, cid, name, instrument)


def load_class(path, chosen, sample_rate=48000, channels=2, max_block=4096, timeout=10.0, blocks_in_flight=8,
               editor=True, tempo=None, time_signature=None):
    """load() of a class choose_class() gave, without scanning the bundle
    again."""
    return _open_class(helper_path(), os.fspath(path), chosen, sample_rate, channels, max_block, timeout,
                       blocks_in_flight, editor, tempo, time_signature)


def _open_class(helper, path, chosen, sample_rate, channels, max_block, timeout, blocks_in_flight, editor,
                tempo=None, time_signature=None):
    session = _tarvel.Session(
        helper,
        path,
        chosen["cid"],
        instrument=chosen["kind"] == "instrument",
        sample_rate=float(sample_rate),
        max_block=int(max_block),
        channels=int(channels),
        wants_editor=bool(editor),
        timeout=float(timeout),
        blocks_in_flight=int(blocks_in_flight),
        tempo=None if tempo is None else float(tempo),
        time_signature=None if time_signature is None else (int(time_signature[0]), int(time_signature[1])),
    )
    return Plugin(session, path, chosen)
