"""tarvel.render_files: one file per job, each through a helper of its own, on
a local pool or on a Dask cluster; a file that crashes its plug-in is
reported and the others are written whole."""

import os

import numpy as np
import pytest
import soundfile

import tarvel
from conftest import fixture, signal, zam

RATE = 48000


def write_batch(folder, count, loud=None):
    """`count` stereo float WAV files of different lengths; the one at index
    `loud` holds a sample the crashing fixture dies on."""
    inputs, outputs, signals = [], [], []
    for i in range(count):
        audio = signal(2, 1000 + 777 * i, seed=i)
        if i == loud:
            audio[1, 500] = 200.0
        path = str(folder / ("in%d.wav" % i))
        soundfile.write(path, audio.T, RATE, subtype="FLOAT")
        inputs.append(path)
        outputs.append(str(folder / "out" / ("out%d.wav" % i)))
        signals.append(audio)
    os.mkdir(folder / "out")
    return inputs, outputs, signals


def check_batch(summary, outputs, signals, loud, factor, shift):
    """`shift`: frames of latency the plug-in reports beyond what it delays
    (the gain fixtures report 32 and delay nothing, so a compensated render
    runs that far ahead of the input)."""
    failed = [r["output"] for r in summary["failed"]]
    assert failed == ([outputs[loud]] if loud is not None else [])
    assert sorted(summary["done"]) == sorted(o for i, o in enumerate(outputs) if i != loud)
    for i, (output, audio) in enumerate(zip(outputs, signals)):
        if i == loud:
            continue
        data, rate = soundfile.read(output, dtype="float32", always_2d=True)
        assert rate == RATE
        expected = np.zeros_like(audio)
        expected[:, : audio.shape[1] - shift] = audio[:, shift:] * np.float32(factor)
        np.testing.assert_array_equal(data.T, expected)
    if loud is not None:
        [record] = summary["failed"]
        assert "the plug-in probably crashed" in record["error"], record
        assert record["input"].endswith("in%d.wav" % loud)
    # Nothing but whole outputs: no temporary files, nothing of the failed one.
    folder = os.path.dirname(outputs[0])
    assert sorted(os.listdir(folder)) == sorted(os.path.basename(o) for o in summary["done"])


SPEC = {"path": None, "normalized": {"Gain": 0.25}, "block": 256}


def test_a_local_pool_renders_the_batch_and_reports_the_file_that_crashed(tmp_path):
    inputs, outputs, signals = write_batch(tmp_path, 5, loud=2)
    spec = dict(SPEC, path=fixture("session_crash_on_loud"))
    summary = tarvel.render_files(spec, inputs, outputs, workers=2)
    check_batch(summary, outputs, signals, 2, 0.5, 32)


def test_a_dask_cluster_renders_the_batch_and_reports_the_file_that_crashed(tmp_path):
    distributed = pytest.importorskip("distributed")
    inputs, outputs, signals = write_batch(tmp_path, 5, loud=3)
    spec = dict(SPEC, path=fixture("session_crash_on_loud"))
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        summary = tarvel.render_files(spec, inputs, outputs, client=client)
        workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    check_batch(summary, outputs, signals, 3, 0.5, 32)


def test_the_plugins_latency_is_compensated_so_the_output_lines_up(tmp_path):
    # session_delays delays its output by the 32 frames it reports.
    inputs, outputs, signals = write_batch(tmp_path, 2)
    summary = tarvel.render_files({"path": fixture("session_delays"), "block": 100}, inputs, outputs, workers=1)
    check_batch(summary, outputs, signals, None, 1.0, 0)


def test_a_render_is_the_plugins_output_for_the_file_in_its_sample_format(tmp_path):
    audio = signal(1, 9000)
    source = str(tmp_path / "in.flac")
    soundfile.write(source, audio.T, RATE, subtype="PCM_24")
    stored, _ = soundfile.read(source, dtype="float32", always_2d=True)
    target = str(tmp_path / "out.flac")
    with tarvel.load(zam("ZamComp"), channels=1, max_block=512) as plugin:
        plugin.parameters.set_normalized("Threshold", 0.2)
        state = plugin.save_state()
        expected = plugin.process(stored.T)
    summary = tarvel.render_files({"path": zam("ZamComp"), "state": state, "block": 512}, [source], [target])
    assert summary == {"done": [target], "failed": []}
    info = soundfile.info(target)
    assert info.subtype == "PCM_24" and info.channels == 1 and info.frames == 9000
    data, _ = soundfile.read(target, dtype="float32", always_2d=True)
    np.testing.assert_allclose(data.T, expected, atol=2.0 ** -22)
    assert not np.allclose(data.T, stored.T, atol=1e-3), "the settings did not reach the render"


def test_an_unreadable_input_fails_that_file_alone(tmp_path):
    inputs, outputs, signals = write_batch(tmp_path, 2)
    (tmp_path / "broken.wav").write_bytes(b"RIFF but not really")
    inputs.append(str(tmp_path / "broken.wav"))
    outputs.append(str(tmp_path / "out" / "broken-out.wav"))
    summary = tarvel.render_files({"path": fixture("session_gain")}, inputs, outputs, workers=2)
    assert [r["input"] for r in summary["failed"]] == [inputs[2]]
    assert inputs[2] in summary["failed"][0]["error"] and "Format not recognised" in summary["failed"][0]["error"]
    check_batch({"done": summary["done"], "failed": []}, outputs[:2], signals, None, 1.0, 32)


@pytest.mark.parametrize(
    "spec, inputs, outputs",
    [
        ({"path": "x"}, ["a.wav"], []),
        ({"cid": "x"}, ["a.wav"], ["b.wav"]),
        ("not a dict", ["a.wav"], ["b.wav"]),
        ({"path": "x"}, ["a.wav", "b.wav"], ["c.wav", "c.wav"]),
    ],
)
def test_a_batch_that_makes_no_sense_is_refused_before_anything_runs(spec, inputs, outputs):
    with pytest.raises(ValueError):
        tarvel.render_files(spec, inputs, outputs)


def test_a_bundle_that_is_not_there_fails_every_file_with_the_helpers_text(tmp_path):
    # The class is chosen once for the batch; when the bundle cannot even be
    # scanned, each job still runs and says why it could not.
    inputs, outputs, _ = write_batch(tmp_path, 2)
    summary = tarvel.render_files({"path": str(tmp_path / "gone.vst3")}, inputs, outputs, workers=2)
    assert summary["done"] == []
    assert [r["input"] for r in summary["failed"]] == inputs
    for record in summary["failed"]:
        assert "no longer installed" in record["error"], record
    assert os.listdir(tmp_path / "out") == []
