"""VST3 plug-ins hosted in helper processes of their own.

    import tarvel
    with tarvel.load("/usr/lib/vst3/ZamComp.vst3", channels=1) as plugin:
        plugin.parameters["Threshold"] = -20
        out = plugin.process(audio)          # (channels, frames) float32

A plug-in that crashes or hangs raises PluginCrashed or PluginTimedOut and
takes only its helper with it; the next load starts a fresh one.
"""

from ._tarvel import PluginCrashed, PluginError, PluginTimedOut
from ._helper import helper_path
from ._scan import scan, scan_bundle
from ._plugin import Parameter, Parameters, Plugin, load
from ._render import render_files

__all__ = [
    "Parameter",
    "Parameters",
    "Plugin",
    "PluginCrashed",
    "PluginError",
    "PluginTimedOut",
    "helper_path",
    "load",
    "render_files",
    "scan",
    "scan_bundle",
]
