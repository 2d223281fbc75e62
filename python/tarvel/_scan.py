"""Scanning bundles, each in a helper of its own."""

import json
import os
import subprocess

from ._helper import helper_path
from ._tarvel import SCAN_MARKER, PluginError

# The helper gives up on a bundle after 60 s by itself; this covers one that
# does not even get that far.
SCAN_TIMEOUT = 75


def _classes(records, kind):
    return [
        {
            "cid": c.get("cid", ""),
            "name": c.get("name", ""),
            "vendor": c.get("vendor", ""),
            "category": c.get("category", ""),
            "sub_categories": c.get("subCategories", ""),
            "kind": kind,
        }
        for c in records or []
    ]


def _report(output):
    """The scan report in what the helper printed: the last marked line."""
    found = None
    for line in output.split(b"\n"):
        if line.startswith(SCAN_MARKER.encode()):
            found = line[len(SCAN_MARKER):]
    if found is None:
        return None
    try:
        report = json.loads(found.decode("utf-8", "replace"))
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def scan_bundle(path, timeout=SCAN_TIMEOUT, helper=None):
    """One bundle's record: path, vendor, classes (effects, then instruments,
    each with its kind) and error (None when it opened)."""
    record = {"path": os.fspath(path), "vendor": "", "classes": [], "error": None}
    try:
        run = subprocess.run(
            [helper or helper_path(), "--scan-one", os.fspath(path)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=timeout,
            start_new_session=True,
        )
    except subprocess.TimeoutExpired:
        record["error"] = "the scan did not finish in time"
        return record
    except OSError as error:
        raise PluginError("cannot run the helper: %s" % error) from error
    report = _report(run.stdout)
    if report is None:
        if run.returncode < 0:
            record["error"] = "the scan crashed (signal %d)" % -run.returncode
        elif run.returncode == 3:
            record["error"] = "the scan did not finish in time"
        else:
            record["error"] = "the scan gave no report (exit status %d)" % run.returncode
        return record
    record["vendor"] = report.get("vendor") or ""
    record["classes"] = _classes(report.get("classes"), "effect") + _classes(
        report.get("instrumentClasses"), "instrument"
    )
    record["error"] = report.get("error")
    return record


def scan(path, timeout=SCAN_TIMEOUT):
    """A bundle's record in a list, or those of every *.vst3 in a folder that
    is not itself a bundle (sorted by name)."""
    path = os.fspath(path)
    if path.endswith(".vst3") or not os.path.isdir(path):
        return [scan_bundle(path, timeout)]
    bundles = sorted(e for e in os.listdir(path) if e.endswith(".vst3"))
    helper = helper_path()
    return [scan_bundle(os.path.join(path, b), timeout, helper) for b in bundles]
