"""tarvel.scan: bundles and folders of them, each through a helper of its own."""

import os
import platform

import pytest

import tarvel
from conftest import EFFECT_CID, INSTRUMENT_CID, ZAM_DIR, fixture


def test_the_installed_zam_folder_lists_every_bundle_with_its_effect():
    records = tarvel.scan(ZAM_DIR)
    names = [os.path.basename(r["path"]) for r in records]
    assert names == sorted(e for e in os.listdir(ZAM_DIR) if e.endswith(".vst3"))
    assert len(records) == 17
    for record in records:
        assert record["error"] is None, record
        assert record["vendor"] == "Damien Zammit"
        assert record["classes"], record
        assert all(c["kind"] == "effect" for c in record["classes"])
        assert all(len(c["cid"]) == 32 and c["cid"] == c["cid"].upper() for c in record["classes"])
    comp = next(r for r in records if r["path"].endswith("/ZamComp.vst3"))
    assert [c["name"] for c in comp["classes"]] == ["ZamComp"]


def test_a_fixture_bundle_lists_its_effect_and_its_instrument_with_their_kinds():
    [record] = tarvel.scan(fixture("session_gain"))
    assert record["path"] == fixture("session_gain")
    assert record["error"] is None
    kinds = {c["cid"]: c["kind"] for c in record["classes"]}
    assert kinds == {EFFECT_CID: "effect", INSTRUMENT_CID: "instrument"}


@pytest.mark.parametrize(
    "bundle, error",
    [
        ("scan_entry_refuses", "the plug-in's bundleEntry refused to start"),
        ("scan_null_factory", "the plug-in returned no factory"),
        ("scan_aarch64_only", "the plug-in has no %s build (aarch64 only), so Quor cannot load it" % platform.machine()),
    ],
)
def test_a_bundle_that_cannot_be_opened_is_a_record_with_the_helpers_text(bundle, error):
    [record] = tarvel.scan(fixture(bundle))
    assert record["classes"] == []
    assert record["error"] == error


def test_a_missing_path_is_a_record_with_an_error_not_an_exception(tmp_path):
    [record] = tarvel.scan(str(tmp_path / "Nothing.vst3"))
    assert record["classes"] == [] and record["error"]


def test_a_bundle_whose_entry_hangs_ends_in_the_scans_time_limit():
    [record] = tarvel.scan(fixture("scan_entry_hangs"), timeout=3)
    assert record["classes"] == []
    assert record["error"] == "the scan did not finish in time"
