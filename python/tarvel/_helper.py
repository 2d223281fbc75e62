"""Where the helper executable is."""

import os

from . import _tarvel


def helper_path():
    """The helper: $TARVEL_HELPER, else the one installed with this package
    (libexec/tarvel/ under the same prefix), else the one built beside it."""
    named = os.environ.get("TARVEL_HELPER")
    if named:
        return named
    here = os.path.dirname(os.path.abspath(_tarvel.__file__))
    installed = os.path.normpath(os.path.join(here, _tarvel.INSTALLED_HELPER))
    if os.access(installed, os.X_OK):
        return installed
    return _tarvel.BUILD_HELPER
