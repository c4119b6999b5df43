"""`orvela-demo compress` / `decompress`: round trips across processes, refused inputs, atomic output."""

import json
import os
import random
import shutil
import struct
import subprocess
import sys

import pytest

from orvela_engine import _codec
from orvela_engine.demo import compress, container
from orvela_engine.demo.container import HEADER_SIZE, MAGIC, crc32c
from orvela_engine.demo.corpus import load_corpus

TEXT = "Grüße aus Köln: naïve café, 東京の春, Ελληνικά, emoji 🙂 and plain ASCII words. " * 40


def run_cli(*args, cwd, hash_seed="0", program=None):
    """The demo's command line in a fresh interpreter (or through the `orvela-demo` script)."""
    command = [program] if program else [sys.executable, "-m", "orvela_engine.demo"]
    env = dict(os.environ, PYTHONHASHSEED=hash_seed)
    return subprocess.run([*command, *args], cwd=cwd, env=env, capture_output=True, timeout=300)


def help_text(size):
    _, text = load_corpus(None, "help", 1 << 30)
    return text.encode("utf-8")[:size]


ROUND_TRIPS = {
    "utf-8": TEXT.encode("utf-8"),
    "utf-16": TEXT.encode("utf-16"),
    "latin-1": TEXT.encode("latin-1", "replace"),
    "invalid utf-8": b"valid start \xc3\xa9 then \xff\xfe bad \xc3( cut \xe2\x82" * 50 + b"\xf0\x9f",
    "random binary": random.Random(7).randbytes(20_000),
    "empty": b"",
    "one byte": b"\x00",
    "one repeated byte": b"\xaa" * 50_000,
    "help text": None,  # a few hundred KB of the demo's corpus, made in the test
}


@pytest.mark.parametrize("name", ROUND_TRIPS)
def test_round_trip_in_another_process(name, tmp_path):
    data = ROUND_TRIPS[name] if ROUND_TRIPS[name] is not None else help_text(300_000)
    (tmp_path / "in").write_bytes(data)
    packed = run_cli("compress", "in", "packed", "--report", "c.json", cwd=tmp_path, hash_seed="1")
    assert packed.returncode == 0, packed.stderr
    assert packed.stderr == b""  # no progress bar when stderr is not a terminal
    restored = run_cli("decompress", "packed", "out", "--report", "d.json", "--quiet", cwd=tmp_path, hash_seed="2")
    assert restored.returncode == 0, restored.stderr
    assert restored.stdout == b""
    assert (tmp_path / "out").read_bytes() == data
    report = json.loads((tmp_path / "c.json").read_text())
    try:
        characters = len(data.decode("utf-8"))
    except UnicodeDecodeError:
        characters = None
    size = (tmp_path / "packed").stat().st_size
    assert (report["bytes"], report["characters"], report["compressed_bytes"]) == (len(data), characters, size)
    assert report["payload_bytes"] == size - HEADER_SIZE
    assert report["crc32c"] == f"{crc32c(data):08x}"
    assert report["prequential_bits"] >= 0.0
    back = json.loads((tmp_path / "d.json").read_text())
    assert (back["bytes"], back["characters"], back["crc32c"]) == (len(data), characters, report["crc32c"])


def test_the_model_learns_from_text(tmp_path):
    # The coded size follows the model's prequential cost, and text costs well under 8 bits a byte.
    data = help_text(100_000)
    (tmp_path / "in").write_bytes(data)
    assert compress.main(["compress", str(tmp_path / "in"), str(tmp_path / "packed"), "--quiet",
                          "--report", str(tmp_path / "r.json")]) == 0
    report = json.loads((tmp_path / "r.json").read_text())
    assert report["bits_per_byte"] < 6.0
    assert report["prequential_bits"] / 8 <= report["payload_bytes"] <= report["prequential_bits"] / 8 + 64
    assert report["bits_per_char"] == pytest.approx(8 * report["compressed_bytes"] / report["characters"], 1e-5)
    assert report["memory_cap"] == _codec.DEFAULT_MEMORY
    assert 0 < report["model_bytes"] <= report["memory"] == _codec.memory_for(len(data), _codec.DEFAULT_MEMORY)
    assert report["peak_memory_bytes"] > 0 and report["seconds"] > 0 and report["mb_per_second"] > 0


def test_chunks_join_into_one_stream(tmp_path, monkeypatch):
    # Many small chunks code exactly as one: the payload does not depend on how the input was read.
    data = help_text(30_000) + random.Random(3).randbytes(3_000)
    (tmp_path / "in").write_bytes(data)
    assert compress.main(["compress", str(tmp_path / "in"), str(tmp_path / "whole"), "--quiet"]) == 0
    monkeypatch.setattr(compress, "CHUNK_BYTES", 1000)
    assert compress.main(["compress", str(tmp_path / "in"), str(tmp_path / "chunked"), "--quiet"]) == 0
    assert (tmp_path / "chunked").read_bytes() == (tmp_path / "whole").read_bytes()
    assert compress.main(["decompress", str(tmp_path / "chunked"), str(tmp_path / "out"), "--quiet"]) == 0
    assert (tmp_path / "out").read_bytes() == data


def test_settings_travel_in_the_header(tmp_path):
    # A cap below what the input would get by default is the budget used; decompress reads it from the header.
    level = _codec.LEVELS[-1]
    data = help_text(200_000)
    cap = _codec.MIN_MEMORY
    memory = _codec.memory_for(len(data), cap)
    assert memory < _codec.memory_for(len(data), _codec.DEFAULT_MEMORY)
    (tmp_path / "in").write_bytes(data)
    assert compress.main(["compress", str(tmp_path / "in"), str(tmp_path / "packed"), "--quiet",
                          "--level", str(level), "--memory", f"{cap // 1024}K"]) == 0
    packed = (tmp_path / "packed").read_bytes()
    header = container.unpack(packed[:HEADER_SIZE], len(packed))
    assert (header.model_version, header.level, header.memory, header.length) == (
        _codec.MODEL_VERSION, level, memory, len(data))
    assert compress.main(["decompress", str(tmp_path / "packed"), str(tmp_path / "out"), "--quiet",
                          "--report", str(tmp_path / "r.json")]) == 0
    assert (tmp_path / "out").read_bytes() == data
    report = json.loads((tmp_path / "r.json").read_text())
    assert (report["level"], report["memory"]) == (level, memory)


def test_the_installed_script_runs_both_commands(tmp_path):
    script = shutil.which("orvela-demo", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("no orvela-demo script beside this interpreter")
    (tmp_path / "in").write_bytes(b"abc" * 100)
    assert run_cli("compress", "in", "packed", cwd=tmp_path, program=script).returncode == 0
    done = run_cli("decompress", "packed", "out", cwd=tmp_path, program=script)
    assert done.returncode == 0, done.stderr
    assert b"packed -> out: " in done.stdout and b" -> 300 bytes" in done.stdout
    assert (tmp_path / "out").read_bytes() == b"abc" * 100


@pytest.mark.parametrize("text, size", [
    ("268435456", 268435456), ("512M", 512 << 20), ("1G", 1 << 30), ("1.5G", 3 << 29), ("64KiB", 64 << 10),
    ("2gb", 2 << 30), ("100", 100),
])
def test_memory_sizes(text, size):
    assert compress.memory_size(text) == size


@pytest.mark.parametrize("value", ["abc", "-1", "1Q", "", "1e9"])
def test_bad_memory_size_is_a_usage_error(value, tmp_path, capsys):
    (tmp_path / "in").write_bytes(b"x")
    with pytest.raises(SystemExit) as stop:
        compress.main(["compress", str(tmp_path / "in"), str(tmp_path / "out"), "--memory", value])
    assert stop.value.code == 2
    assert "--memory: not a size" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_crc32c_known_values_and_chaining():
    assert crc32c(b"") == 0
    assert crc32c(b"123456789") == 0xE3069283
    assert crc32c(bytes(32)) == 0x8A9136AA
    data = random.Random(1).randbytes(10_000)
    assert container._crc32c_python(data) == crc32c(data)
    assert crc32c(data[4321:], crc32c(data[:4321])) == crc32c(data)
    assert container._crc32c_python(memoryview(data)[10:], container._crc32c_python(data[:10])) == crc32c(data)


# ---------------------------------------------------------------- refused inputs


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("packed")
    (folder / "in").write_bytes(TEXT.encode("utf-8"))
    assert compress.main(["compress", str(folder / "in"), str(folder / "packed"), "--quiet"]) == 0
    return (folder / "packed").read_bytes()


def with_header(packed, **fields):
    """`packed` with header fields changed and a header CRC that matches them."""
    names = ["magic", "version", "flags", "model_version", "level", "memory", "length", "crc", "payload_length"]
    layout = struct.Struct("<8sHHIIQQIQ")
    values = dict(zip(names, layout.unpack_from(packed)))
    values.update(fields)
    body = layout.pack(*(values[name] for name in names))
    return body + struct.pack("<I", crc32c(body)) + packed[HEADER_SIZE:]


def flipped(data, offset, mask=0x01):
    return data[:offset] + bytes([data[offset] ^ mask]) + data[offset + 1:]


REFUSED = {
    "text file": (lambda p: TEXT.encode("utf-8"), "unknown magic"),
    "zip archive": (lambda p: b"PK\x03\x04" + bytes(80), "unknown magic"),
    "checkpoint file": (lambda p: b"\x89ORV\r\n\x1a\n" + bytes(80), "unknown magic"),
    "empty file": (lambda p: b"", "truncated: 0 bytes"),
    "cut in the magic": (lambda p: p[:5], "truncated: 5 bytes"),
    "cut in the header": (lambda p: p[:30], "truncated: 30 bytes"),
    "cut in the payload": (lambda p: p[:-1], "truncated: the payload has"),
    "bytes after the payload": (lambda p: p + b"\x00", "1 bytes of unexpected data after the payload"),
    "magic stripped to 7 bits": (lambda p: flipped(p, 0, 0x80), "magic is altered"),
    "line ends converted": (lambda p: p.replace(b"\r\n", b"\n", 1), "magic is altered"),
    "length field damaged": (lambda p: flipped(p, 28), "damaged header (its CRC-32C does not match)"),
    "level field damaged": (lambda p: flipped(p, 16), "damaged header (its CRC-32C does not match)"),
    "header CRC damaged": (lambda p: flipped(p, 50, 0x10), "damaged header (its CRC-32C does not match)"),
    # Damaged coded bits end in a wrong CRC or in coded data that runs out early.
    "payload damaged": (lambda p: flipped(p, (HEADER_SIZE + len(p)) // 2, 0x08), "corrupted: the "),
    "data CRC wrong": (lambda p: with_header(p, crc=crc32c(b"other")), "corrupted: the CRC-32C of the restored"),
    "length too short": (lambda p: with_header(p, length=100), "corrupted: the CRC-32C of the restored"),
    # A length far beyond what the payload codes stops where its bits end, not after 64 MiB of zeros.
    "length too long": (lambda p: with_header(p, length=1 << 26), "corrupted: the coded data ends after"),
    "later format": (lambda p: with_header(p, version=2), "format version 2 is not supported"),
    "unknown flags": (lambda p: with_header(p, flags=4), "unknown flags 0x0004"),
    "other model version": (lambda p: with_header(p, model_version=_codec.MODEL_VERSION + 1),
                            f"model version {_codec.MODEL_VERSION + 1}"),
    "unknown level": (lambda p: with_header(p, level=999), "level 999 is not one of"),
    "memory below the minimum": (lambda p: with_header(p, memory=_codec.MIN_MEMORY - 1), "below the model's minimum"),
    "memory beyond the machine": (lambda p: with_header(p, memory=1 << 62), "more than this machine has"),
}


@pytest.mark.parametrize("name", REFUSED)
@pytest.mark.parametrize("existing", [None, b"previous contents"], ids=["no OUT", "existing OUT"])
def test_refused_file(name, existing, packed, tmp_path, capsys):
    make, message = REFUSED[name]
    (tmp_path / "bad").write_bytes(make(packed))
    if existing is not None:
        (tmp_path / "out").write_bytes(existing)
    assert compress.main(["decompress", str(tmp_path / "bad"), str(tmp_path / "out")]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("orvela-demo: error: ") and captured.err.count("\n") == 1
    assert message in captured.err
    assert sorted(os.listdir(tmp_path)) == (["bad"] if existing is None else ["bad", "out"])  # no temporary left
    if existing is not None:
        assert (tmp_path / "out").read_bytes() == existing


def test_refusal_is_one_line_from_the_command_line(packed, tmp_path):
    (tmp_path / "bad").write_bytes(packed[:-3])
    result = run_cli("decompress", "bad", "out", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.decode().splitlines() == [
        "orvela-demo: error: bad: truncated: the payload has "
        f"{len(packed) - HEADER_SIZE - 3:,} of {len(packed) - HEADER_SIZE:,} bytes"]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", ["compress", "decompress"])
@pytest.mark.parametrize("case, message", [
    ("missing", "missing: no such file"),
    ("folder", "is a directory, not a regular file"),
])
def test_unreadable_input(command, case, message, tmp_path, capsys):
    (tmp_path / "folder").mkdir()
    assert compress.main([command, str(tmp_path / case), str(tmp_path / "out")]) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


# -------------------------------------------------------------- atomic output


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in"
    path.write_bytes(TEXT.encode("utf-8"))
    return path


def test_existing_out_is_replaced_and_keeps_its_permissions(source, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(b"old")
    out.chmod(0o640)
    assert compress.main(["compress", str(source), str(out), "--quiet"]) == 0
    assert out.read_bytes().startswith(MAGIC)
    assert out.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


def test_a_symbolic_link_out_has_its_target_replaced(source, tmp_path):
    (tmp_path / "target").write_bytes(b"old")
    (tmp_path / "link").symlink_to("target")
    assert compress.main(["compress", str(source), str(tmp_path / "link"), "--quiet"]) == 0
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "target").read_bytes().startswith(MAGIC)


@pytest.mark.parametrize("command", ["compress", "decompress"])
@pytest.mark.parametrize("out, message", [
    ("in", "is the input file itself"),
    ("hard link", "is the input file itself"),
    ("folder", "is a directory; it is not replaced"),
    ("missing/out", "no such directory"),
])
def test_out_that_is_not_replaced(command, out, message, source, packed, tmp_path, capsys):
    if command == "decompress":
        source.write_bytes(packed)
    before = source.read_bytes()
    (tmp_path / "folder").mkdir()
    os.link(source, tmp_path / "hard link")
    assert compress.main([command, str(source), str(tmp_path / out)]) == 2
    assert message in capsys.readouterr().err
    assert source.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["folder", "hard link", "in"]


@pytest.mark.parametrize("failure", [compress.CommandError("cannot read in: Input/output error"), KeyboardInterrupt])
def test_failure_midway_leaves_out_as_it_was(failure, source, tmp_path, monkeypatch, capsys):
    def failing(file, path):
        yield file.read(100)
        raise failure

    monkeypatch.setattr(compress, "read_chunks", failing)
    (tmp_path / "out").write_bytes(b"previous")
    status = compress.main(["compress", str(source), str(tmp_path / "out")])
    assert status == (130 if failure is KeyboardInterrupt else 2)
    assert capsys.readouterr().err.count("\n") == 1
    assert (tmp_path / "out").read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]


def test_report_in_a_missing_folder_is_refused_before_the_work(source, tmp_path, capsys):
    assert compress.main(["compress", str(source), str(tmp_path / "out"), "--report",
                          str(tmp_path / "nowhere" / "r.json")]) == 2
    assert "cannot write report" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_plain_progress_line_without_tqdm(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(compress, "PROGRESS_DELAY", 0.0)
    progress = compress.Progress(4_000_000, "compress", True)
    progress.update(1_000_000)
    progress.close()
    drawn = capsys.readouterr().err
    assert "compress: 1.0 of 4.0 MB, " in drawn and " MB/s, " in drawn and " left" in drawn
    assert drawn.endswith("\r")


# ------------------------------------------------------- the demo's compression scores


@pytest.fixture
def fast_compressors(monkeypatch):
    """Only the standard library's compressors (zpaq takes a process per prefix)."""
    from orvela_engine.demo import baselines

    monkeypatch.setattr(baselines, "compressors",
                        lambda: ({"xz -9e": baselines.xz_size, "bz2 -9": baselines.bz2_size}, ["zpaq -m5 (left out)"]))


def test_zpaq_size_is_the_archive_size():
    from orvela_engine.demo import baselines

    if shutil.which("zpaq") is None:
        pytest.skip("no zpaq command")
    text = help_text(20_000)
    assert 0 < baselines.zpaq_size(text[:10_000]) < baselines.zpaq_size(text) < len(text) // 2


def test_compression_scores_are_conditional_costs(fast_compressors):
    from orvela_engine.demo import baselines
    from orvela_engine.demo.evaluation import NATIVE_MODEL, compression_scores

    text = help_text(12_000).decode("utf-8", "ignore")
    context, test = text[:9_000], text[9_000:]
    found = compression_scores(context, test)
    start, whole = context.encode("utf-8"), text.encode("utf-8")
    encoder = _codec.Encoder(_codec.DEFAULT_LEVEL, _codec.memory_for(len(whole), _codec.DEFAULT_MEMORY))
    encoder.encode(start)
    before = encoder.bits
    encoder.encode(whole[len(start):])
    assert found["model"]["bits_per_char"] == round((encoder.bits - before) / len(test), 4)
    assert found["test_bytes"] == len(whole) - len(start)
    assert {"xz -9e", "bz2 -9"} <= set(found["compressors"])
    assert found["compressors"]["bz2 -9"] == round(
        8 * (baselines.bz2_size(whole) - baselines.bz2_size(start)) / len(test), 4)
    curve = found["curve"]
    assert curve["chars"][-1] == len(text) and len(context) in curve["chars"]
    assert curve["bz2 -9"][-1] == round(8 * baselines.bz2_size(whole) / len(text), 4)
    assert curve[NATIVE_MODEL][-1] == round(encoder.bits / len(text), 4)
    assert all(len(values) == len(curve["chars"]) for values in curve.values())


def test_demo_headline_is_the_prequential_score(tmp_path, capsys, fast_compressors):
    from orvela_engine.demo import cli
    from orvela_engine.demo.evaluation import compression_scores

    text = help_text(40_000).decode("utf-8", "ignore")
    (tmp_path / "corpus.txt").write_text(text, encoding="utf-8")
    assert cli.main(["--quick", "--train-chars", "3000", "--test-chars", "400", "--generate", "0",
                     "--corpus", str(tmp_path / "corpus.txt"), "--report", str(tmp_path / "r.json")]) == 0
    printed = capsys.readouterr().out
    report = json.loads((tmp_path / "r.json").read_text())
    found = report["compression"]
    # the compressors read what the frozen model was trained on and the validation text, then the test text
    assert (found["context_chars"], found["test_chars"]) == (3000 + 1000, 400)
    assert found == json.loads(json.dumps(compression_scores(text[-4400:-400], text[-400:])))
    headline = printed[printed.index("\n[compression]"):printed.index("\n[accuracy]")]
    assert f"  {'native model (prequential)':<30} {found['model']['bits_per_char']:10.4f}  <- headline" in headline
    assert f"  {'spiking model (frozen)':<30} {report['predictors']['spiking model']['bits_per_char']:10.4f}" \
        in headline
    for name, bits in found["compressors"].items():
        assert f"  {name:<30} {bits:10.4f}" in headline
    assert "  not measured: zpaq -m5 (left out)" in headline


def test_a_failing_compressor_costs_its_row_only(tmp_path, monkeypatch):
    from orvela_engine.demo.evaluation import compression_scores

    fake = tmp_path / "zpaq"
    fake.write_text("#!/bin/sh\nexit 3\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    assert shutil.which("zpaq") == str(fake)
    found = compression_scores("some context " * 50, "and the test text " * 10)
    assert "zpaq -m5" not in found["compressors"] and "xz -9e" in found["compressors"]
    assert [note for note in found["missing"] if note.startswith("zpaq -m5 (it failed: ")]
