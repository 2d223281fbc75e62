"""Rendering audio files through a plug-in, one file per job, on a local pool
of processes or on a Dask cluster."""

import os
import uuid
from concurrent.futures import ProcessPoolExecutor
import multiprocessing

import numpy as np


def _open_plugin(spec, channels, sample_rate):
    from ._plugin import load, load_class

    if spec.get("_class") is not None:
        # Chosen once for the whole batch: no scan per file.
        plugin = load_class(
            spec["path"],
            spec["_class"],
            sample_rate=sample_rate,
            channels=channels,
            max_block=int(spec.get("block", 4096)),
            timeout=float(spec.get("timeout", 10.0)),
            editor=False,
        )
    else:
        plugin = load(
            spec["path"],
            sample_rate=sample_rate,
            channels=channels,
            max_block=int(spec.get("block", 4096)),
            cid=spec.get("cid"),
            name=spec.get("name"),
            instrument=spec.get("instrument"),
            timeout=float(spec.get("timeout", 10.0)),
            editor=False,
        )
    try:
        if spec.get("state") is not None:
            plugin.load_state(spec["state"])
        for key, value in (spec.get("parameters") or {}).items():
            plugin.parameters[key] = value
        for key, value in (spec.get("normalized") or {}).items():
            plugin.parameters.set_normalized(key, value)
    except BaseException:
        plugin.close()
        raise
    return plugin


def _output_format(path, input_info):
    """The output's file type from its name, in the input's sample format when
    that type can hold it."""
    import soundfile

    extension = os.path.splitext(path)[1][1:].upper()
    if extension not in soundfile.available_formats():
        raise ValueError("cannot tell an audio file type from the name %s" % path)
    subtype = input_info.subtype
    if not soundfile.check_format(extension, subtype):
        subtype = soundfile.default_subtype(extension)
    return extension, subtype


def render_file(spec, input_path, output_path):
    """Renders one file through a fresh helper: the whole input through the
    plug-in, latency compensated (the output lines up with the input), plus
    spec["tail"] seconds rendered from silence. The output is written to a
    temporary file beside it that takes its name only once whole, so a failed
    render leaves nothing. Answers a record: input, output, error (None when
    done)."""
    import soundfile

    from ._tarvel import PluginError

    record = {"input": os.fspath(input_path), "output": os.fspath(output_path), "error": None}
    temporary = None
    try:
        info = soundfile.info(record["input"])
        data, rate = soundfile.read(record["input"], dtype="float32", always_2d=True)
        audio = np.ascontiguousarray(data.T)
        del data
        file_format, subtype = _output_format(record["output"], info)
        with _open_plugin(spec, audio.shape[0], rate) as plugin:
            latency = max(0, int(plugin.latency))
            tail = int(round(float(spec.get("tail", 0)) * rate))
            frames = audio.shape[1]
            if latency or tail:
                audio = np.concatenate([audio, np.zeros((audio.shape[0], latency + tail), np.float32)], axis=1)
            rendered = plugin.process(audio)[:, latency : latency + frames + tail]
        directory = os.path.dirname(os.path.abspath(record["output"]))
        temporary = os.path.join(directory, ".%s.%s.tmp" % (os.path.basename(record["output"]), uuid.uuid4().hex))
        soundfile.write(temporary, rendered.T, rate, subtype=subtype, format=file_format)
        os.replace(temporary, record["output"])
        temporary = None
    except PluginError as error:
        record["error"] = str(error)
    except (OSError, ValueError, RuntimeError, TypeError, KeyError) as error:
        record["error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass
    return record


def _summary(records):
    done = [r["output"] for r in records if r["error"] is None]
    failed = [r for r in records if r["error"] is not None]
    return {"done": done, "failed": failed}


def render_files(plugin_spec, inputs, outputs, client=None, workers=None):
    """Renders each input file to the output at the same place in `outputs`,
    one job per file, each through a helper of its own.

    plugin_spec: {"path": bundle, "cid" or "name": the class (else the first
    effect), "parameters": {title or id: plain value or text},
    "normalized": {title or id: 0 to 1}, "state": bytes from save_state,
    "block": frames per block (4096), "tail": seconds, "timeout": seconds}.

    With no client, jobs run on a local pool of `workers` processes (one per
    processor unless told); with a dask.distributed Client, on its workers.
    A file whose plug-in crashes is reported failed with the helper's text
    and the others go on. Answers {"done": [outputs], "failed": [{"input",
    "output", "error"}]}.
    """
    inputs = [os.fspath(p) for p in inputs]
    outputs = [os.fspath(p) for p in outputs]
    if len(inputs) != len(outputs):
        raise ValueError("%d inputs but %d outputs" % (len(inputs), len(outputs)))
    if not isinstance(plugin_spec, dict) or "path" not in plugin_spec:
        raise ValueError("plugin_spec must be a dict with the bundle's path")
    if len(set(map(os.path.abspath, outputs))) != len(outputs):
        raise ValueError("two jobs would write the same output")
    spec = dict(plugin_spec)
    if not inputs:
        return _summary([])
    # The class is chosen once, here, rather than by a scan in every job; a
    # bundle that cannot be scanned is left to the jobs, which each report it.
    from ._plugin import choose_class
    from ._tarvel import PluginError

    try:
        spec["_class"] = choose_class(spec["path"], cid=spec.get("cid"), name=spec.get("name"),
                                      instrument=spec.get("instrument"))
    except (PluginError, OSError, ValueError):
        pass

    if client is not None:
        futures = client.map(render_file, [spec] * len(inputs), inputs, outputs, pure=False)
        records = []
        for future, source, target in zip(futures, inputs, outputs):
            try:
                records.append(future.result())
            except Exception as error:  # a worker lost, or a job that could not run at all
                records.append({"input": source, "output": target, "error": "%s: %s" % (type(error).__name__, error)})
        return _summary(records)

    workers = workers or os.cpu_count() or 1
    # A fresh interpreter per worker (forkserver): nothing of this process,
    # its threads or its helpers' pipes, is inherited by the jobs.
    context = multiprocessing.get_context("forkserver")
    # Imported once by the fork server, not again by every worker.
    context.set_forkserver_preload(["numpy", "soundfile", "tarvel"])
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = [pool.submit(render_file, spec, i, o) for i, o in zip(inputs, outputs)]
        records = []
        for future, source, target in zip(futures, inputs, outputs):
            try:
                records.append(future.result())
            except Exception as error:
                records.append({"input": source, "output": target, "error": "%s: %s" % (type(error).__name__, error)})
    return _summary(records)
