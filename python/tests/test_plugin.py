"""tarvel.load and a plug-in's calls: audio bit for bit as the same blocks in
this process, parameters by title and id, settings into a fresh helper, and
clear exceptions for input that makes no sense."""

import time

import numpy as np
import pytest

import tarvel
import tarvel_reference
from conftest import EFFECT_CID, GAIN_ID, fixture, signal, zam


def movable(plugin):
    """The first continuous parameter a user could move."""
    return next(p for p in plugin.parameters.list() if p.steps == 0 and not p.read_only and not p.bypass)


@pytest.mark.parametrize(
    "bundle, channels, max_block, frames, settings",
    [
        ("ZamComp", 1, 512, 48000 + 300, {"Threshold": 0.2, "Attack": 0.1}),  # a short last block
        ("ZamCompX2", 2, 4096, 3 * 4096, {"Threshold": 0.25}),
        ("ZamCompX2", 2, 64, 1000, {"Threshold": 0.25, "Makeup": 0.4}),  # many small blocks in flight
        ("ZamEQ2", 1, 512, 513, None),
    ],
)
def test_audio_through_the_helper_is_bit_for_bit_that_of_this_process(bundle, channels, max_block, frames, settings):
    path = zam(bundle)
    audio = signal(channels, frames)
    with tarvel.load(path, channels=channels, max_block=max_block) as plugin:
        if settings is None:
            moved = movable(plugin)
            settings = {moved.title: 0.8 if moved.value < 0.5 else 0.2}
        ids = []
        for title, value in settings.items():
            taken, _ = plugin.parameters.set_normalized(title, value)
            assert taken == value
            ids.append((plugin.parameters[title].id, value))
        out = plugin.process(audio)
        expected = tarvel_reference.process(path, plugin.cid, 48000.0, max_block, audio, ids)
    assert out.dtype == np.float32 and out.shape == (channels, frames) and out.flags.c_contiguous
    assert np.abs(out).max() > 1e-4, "the output stayed silent"
    assert not np.array_equal(out, audio), "the plug-in did nothing to the audio"
    assert out.tobytes() == expected.tobytes()


def test_audio_of_other_types_and_shapes_is_converted_and_one_dimension_is_one_channel():
    audio = signal(1, 700)
    with tarvel.load(zam("ZamComp"), channels=1, max_block=256) as plugin:
        plain = plugin.process(audio)
    for variant in (audio[0], audio.astype(np.float64), np.asfortranarray(audio), audio[0].tolist()):
        with tarvel.load(zam("ZamComp"), channels=1, max_block=256) as plugin:
            assert plugin.process(variant).tobytes() == plain.tobytes()


def test_the_callers_array_is_left_as_it_was_and_each_call_answers_a_new_array(gain):
    audio = signal(2, 600)
    before = audio.copy()
    first = gain.process(audio)
    second = gain.process(audio)
    assert np.array_equal(audio, before)
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, audio)  # the gain fixture at its default passes audio as it is


@pytest.mark.parametrize(
    "audio, error, text",
    [
        (np.zeros((3, 10), np.float32), ValueError, "opened for 2 channel"),
        (np.zeros((1, 10), np.float32), ValueError, "opened for 2 channel"),
        (np.zeros((2, 2, 10), np.float32), ValueError, "3-dimensional"),
        (np.zeros((2, 10), np.complex64), TypeError, "real numbers"),
        (np.array([["a", "b"], ["c", "d"]]), TypeError, "real numbers"),
    ],
)
def test_audio_the_plugin_cannot_take_is_a_clear_exception_and_the_plugin_goes_on(gain, audio, error, text):
    with pytest.raises(error, match=text):
        gain.process(audio)
    assert gain.process(np.ones((2, 5), np.float32)).shape == (2, 5)


def test_no_frames_give_no_frames(gain):
    assert gain.process(np.zeros((2, 0), np.float32)).shape == (2, 0)


def test_parameters_by_title_ignoring_case_and_by_id_carry_what_the_plugin_shows():
    with tarvel.load(zam("ZamComp"), channels=1) as plugin:
        threshold = plugin.parameters["Threshold"]
        assert plugin.parameters["threshold"].id == threshold.id
        assert plugin.parameters[threshold.id].title == "Threshold"
        assert threshold.units == "dB"
        assert str(threshold) == threshold.display and threshold.display
        assert 0 <= threshold.value <= 1 and 0 <= threshold.default <= 1
        assert threshold.steps == 0 and not threshold.read_only and not threshold.bypass
        assert "Threshold" in plugin.parameters and "No Such Thing" not in plugin.parameters
        assert list(plugin.parameters) == [p.title for p in plugin.parameters.list()]
        assert len(plugin.parameters) == len(plugin.parameters.list())

        before = threshold.display
        plugin.parameters.set_normalized("Threshold", 0.25)
        after = plugin.parameters["Threshold"]
        assert after.value == pytest.approx(0.25) and after.display != before


def test_a_number_sets_the_plain_value_through_the_plugins_own_conversion():
    with tarvel.load(zam("ZamComp"), channels=1) as plugin:
        plugin.parameters["Threshold"] = -20
        threshold = plugin.parameters["Threshold"]
        assert str(threshold) == "-20.000000"
        assert threshold.display == "-20.000000"
        # Other values come back within the rounding of the plug-in's own
        # conversion to normalized and back.
        plugin.parameters["Threshold"] = -35.5
        assert float(str(plugin.parameters["Threshold"])) == pytest.approx(-35.5, abs=1e-4)
        plugin.parameters["threshold"] = "-12"
        assert float(str(plugin.parameters["Threshold"])) == pytest.approx(-12, abs=1e-4)


# The gain fixture reads its Gain as the factor it multiplies by (2 × the
# normalized value), and refuses texts that are not plain numbers.
@pytest.mark.parametrize("value, normalized", [(0.5, 0.25), (1, 0.5), ("1.5", 0.75), (np.float32(0.25), 0.125)])
def test_a_number_or_a_text_reaches_the_audio_as_the_plugin_reads_it(gain, value, normalized):
    gain.parameters["Gain"] = value
    assert gain.parameters["Gain"].value == pytest.approx(normalized)
    audio = signal(2, 300)
    np.testing.assert_array_equal(gain.process(audio), audio * np.float32(2 * normalized))


@pytest.mark.parametrize("key, text", [("Gain", "loud"), ("Gain", ""), ("Report edits", "1")])
def test_a_text_the_plugin_cannot_read_is_its_error_and_the_value_stays(gain, key, text):
    before = gain.parameters[key].value
    with pytest.raises(tarvel.PluginError, match="the plug-in could not read that value") as raised:
        gain.parameters[key] = text
    assert raised.value.kind == "helperError"
    assert gain.parameters[key].value == before


def test_titles_that_differ_only_in_case_are_found_exactly_and_ambiguous_otherwise():
    with tarvel.load(fixture("session_twin_titles"), editor=False) as plugin:
        assert plugin.parameters["Gain"].id == GAIN_ID
        assert plugin.parameters["GAIN"].id != GAIN_ID
        with pytest.raises(KeyError) as raised:
            plugin.parameters["gain"]
        assert "Gain" in str(raised.value) and "GAIN" in str(raised.value)
        assert sorted(title for _, title in raised.value.matches) == ["GAIN", "Gain"]


@pytest.mark.parametrize(
    "key, value, error",
    [
        ("No Such Parameter", 0.5, KeyError),
        (12345, 0.5, KeyError),
        (1.5, 0.5, TypeError),
        ("Gain", 1.5, ValueError),
        ("Gain", -0.1, ValueError),
        ("Gain", float("nan"), ValueError),
        ("Gain", "half", TypeError),
    ],
)
def test_a_parameter_that_cannot_be_set_normalized_is_a_clear_exception(gain, key, value, error):
    with pytest.raises(error):
        gain.parameters.set_normalized(key, value)
    assert gain.parameters["Gain"].value == pytest.approx(0.5)


@pytest.mark.parametrize("value", [None, [1], object()])
def test_a_value_that_is_neither_number_nor_text_is_a_type_error(gain, value):
    with pytest.raises(TypeError):
        gain.parameters["Gain"] = value


def test_the_gain_fixture_follows_its_parameter(gain):
    gain.parameters.set_normalized("Gain", 0.25)
    audio = signal(2, 300)
    np.testing.assert_array_equal(gain.process(audio), audio * np.float32(0.5))


def test_settings_travel_into_a_fresh_helper():
    path = zam("ZamCompX2")
    audio = signal(2, 4000)
    with tarvel.load(path, max_block=512) as plugin:
        moved = movable(plugin)
        plugin.parameters.set_normalized(moved.id, 0.8 if moved.value < 0.5 else 0.2)
        state = plugin.save_state()
        shown = plugin.parameters.list()
        out = plugin.process(audio)
    assert isinstance(state, bytes) and state.startswith(b"TVST3STATE\n")
    with tarvel.load(path, max_block=512) as fresh:
        assert fresh.parameters[moved.id].value != pytest.approx(shown[[p.id for p in shown].index(moved.id)].value)
        fresh.load_state(state)
        restored = fresh.parameters.list()
        assert [(p.id, p.display) for p in restored] == [(p.id, p.display) for p in shown]
        assert [p.value for p in restored] == pytest.approx([p.value for p in shown])
        assert fresh.process(audio).tobytes() == out.tobytes()


@pytest.mark.parametrize(
    "state, error",
    [
        (b"", ValueError),
        (b"TVST3STATE\n" + b"\x05" + b"\x00" * 15, ValueError),
        (b"not settings at all", ValueError),
        ("TVST3STATE\n", TypeError),
    ],
)
def test_settings_that_are_not_in_the_file_form_are_refused_whole(gain, state, error):
    with pytest.raises(error):
        gain.load_state(state)
    assert gain.parameters["Gain"].value == pytest.approx(0.5)


def test_settings_the_plugin_refuses_are_its_error_and_the_session_goes_on():
    with tarvel.load(fixture("session_gain"), editor=False) as plugin:
        state = plugin.save_state()
    with tarvel.load(fixture("session_rejects_state"), editor=False) as plugin:
        with pytest.raises(tarvel.PluginError) as raised:
            plugin.load_state(state)
        assert not isinstance(raised.value, (tarvel.PluginCrashed, tarvel.PluginTimedOut))
        assert plugin.process(np.ones((2, 8), np.float32)).shape == (2, 8)


def test_what_the_open_told_is_there():
    with tarvel.load(fixture("session_delays"), editor=False, max_block=128, sample_rate=48000) as plugin:
        assert plugin.latency == 32
        assert plugin.output_channels == 2 and plugin.channels == 2
        assert plugin.cid == EFFECT_CID and plugin.kind == "effect"
    with tarvel.load(fixture("session_gain"), instrument=True, editor=False) as plugin:
        assert plugin.kind == "instrument"
        assert plugin.process(np.zeros((2, 100), np.float32)).shape == (plugin.output_channels, 100)


@pytest.mark.parametrize(
    "choice, error",
    [({"cid": "00" * 16}, "has no class"), ({"name": "No Such Class"}, "has no class named")],
)
def test_a_class_the_bundle_does_not_have_is_a_plugin_error(choice, error):
    with pytest.raises(tarvel.PluginError, match=error):
        tarvel.load(fixture("session_gain"), **choice)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.process(np.zeros((2, 4), np.float32)),
        lambda p: p.parameters["Gain"],
        lambda p: p.parameters.set_normalized("Gain", 0.5),
        lambda p: p.save_state(),
        lambda p: p.latency,
        lambda p: p.show_editor(),
    ],
)
def test_a_closed_plugin_raises_plugin_error(call):
    plugin = tarvel.load(fixture("session_gain"), editor=False)
    plugin.close()
    plugin.close()  # harmless again
    assert plugin.closed
    with pytest.raises(tarvel.PluginError, match="the plug-in is closed"):
        call(plugin)


def test_blocks_run_without_the_interpreters_lock_so_threads_go_on_together():
    import threading

    audio = signal(2, 48000 * 10)
    path = zam("ZamCompX2")
    with tarvel.load(path, max_block=512) as alone:
        alone.parameters.set_normalized("Threshold", 0.25)
        expected = alone.process(audio)
    plugins = [tarvel.load(path, max_block=512) for _ in range(2)]
    for p in plugins:
        p.parameters.set_normalized("Threshold", 0.25)
    results, spans, ticks = {}, [], []
    stop = threading.Event()

    def ticker():  # runs Python only while no other thread holds the lock
        while not stop.is_set():
            ticks.append(time.monotonic())
            stop.wait(0.0002)

    def render(i):
        start = time.monotonic()
        results[i] = plugins[i].process(audio)
        spans.append((start, time.monotonic()))

    tick = threading.Thread(target=ticker)
    tick.start()
    threads = [threading.Thread(target=render, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stop.set()
    tick.join()
    for p in plugins:
        p.close()
    # Two instances in two threads at once, each as a lone instance renders.
    assert sorted(results) == [0, 1]
    for out in results.values():
        assert out.tobytes() == expected.tobytes()
    # While each call ran its blocks, other Python code ran too.
    for start, end in spans:
        assert sum(1 for t in ticks if start < t < end) >= 3, (end - start, len(ticks))
