"""The text model's codec: round trips, the Python twin bit for bit, errors, threads."""

import os
import random
import subprocess
import sys
import threading

import pytest

from orvela_engine import _codec as codec

import text_model_twin as twin

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

MEM = codec.MIN_MEMORY

TEXT = (b"def parse(text):\n    \"\"\"Split the text into words.\"\"\"\n    return text.split()\n\n"
        b"The quick brown fox jumps over the lazy dog. The quick brown fox jumps again.\n") * 12


def compress(data, level=codec.DEFAULT_LEVEL, memory=MEM, chunks=None):
    enc = codec.Encoder(level, memory)
    out = [enc.encode(data[a:b]) for a, b in (chunks or [(0, len(data))])]
    out.append(enc.finish())
    return b"".join(out), enc.bits


def decompress(payload, n, level=codec.DEFAULT_LEVEL, memory=MEM):
    return codec.Decoder(level, memory, payload).decode(n)


INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "repeated byte": b"\0" * 20000,
    "random binary": random.Random(5).randbytes(30000),
    "invalid utf-8": b"\xff\xfe\xc3(\xa0\xa1\xe2\x28\xa1\xf0\x90\x28\xbc" * 300 + "naïve café ✓".encode() * 50,
    "text": TEXT,
    "every byte": bytes(range(256)) * 40,
}


@pytest.mark.parametrize("level", codec.LEVELS)
@pytest.mark.parametrize("name", INPUTS)
def test_round_trip(name, level):
    data = INPUTS[name]
    payload, bits = compress(data, level)
    assert decompress(payload, len(data), level) == data
    assert bits >= 0.0
    # The coded size is the model's cost plus the coder's rounding and flush.
    assert len(payload) * 8 <= bits * 1.001 + 40


def test_chunking_does_not_change_the_output():
    data = TEXT + INPUTS["invalid utf-8"]
    whole, bits = compress(data)
    cuts = sorted(random.Random(1).sample(range(1, len(data)), 40))
    bounds = list(zip([0, *cuts], [*cuts, len(data)]))
    pieces, piece_bits = compress(data, chunks=bounds + [(len(data), len(data))])
    assert pieces == whole and piece_bits == bits


def test_encode_returns_bytes_as_they_complete():
    enc = codec.Encoder(codec.DEFAULT_LEVEL, MEM)
    first = enc.encode(random.Random(2).randbytes(5000))
    assert len(first) > 4000  # random bytes do not compress: most of the output is out already
    rest = enc.finish()
    assert 1 <= len(rest) <= 4


@pytest.mark.parametrize("memory", [codec.MIN_MEMORY, codec.MIN_MEMORY + 12345, 3 * codec.MIN_MEMORY])
def test_memory_budget_sets_the_tables(memory):
    data = TEXT
    payload, _ = compress(data, memory=memory)
    assert decompress(payload, len(data), memory=memory) == data
    assert codec.model_bytes(codec.DEFAULT_LEVEL, memory) <= memory
    assert twin.layout(codec.DEFAULT_LEVEL, memory)["total"] == codec.model_bytes(codec.DEFAULT_LEVEL, memory)


def test_default_budget_within_a_gibibyte():
    assert codec.MIN_MEMORY <= codec.DEFAULT_MEMORY <= 1 << 30
    for level in codec.LEVELS:
        assert codec.model_bytes(level, codec.DEFAULT_MEMORY) <= codec.DEFAULT_MEMORY
    assert codec.DEFAULT_LEVEL in codec.LEVELS


@pytest.mark.parametrize("size, memory, expected", [
    (0, 1 << 30, codec.MIN_MEMORY),
    (100_000, 1 << 30, 16 << 20),
    (500_000, 1 << 30, 64 << 20),
    (100_000_000, 1 << 30, 1 << 30),
    (100_000_000, 3 << 28, 3 << 28),
    (500_000, codec.MIN_MEMORY, codec.MIN_MEMORY),
])
def test_memory_for_an_input(size, memory, expected):
    assert codec.memory_for(size, memory) == expected


def test_decoding_stops_where_the_payload_holds_no_more_bits():
    # A length beyond the original's must not decode zeros without end.
    payload, _ = compress(TEXT)
    out = decompress(payload, len(TEXT) + 100_000)
    assert out[:len(TEXT)] == TEXT and len(out) < len(TEXT) + 100_000
    dec = codec.Decoder(codec.DEFAULT_LEVEL, MEM, payload)
    assert dec.decode(len(TEXT)) == TEXT  # a whole stream is never cut
    assert len(dec.decode(100_000)) < 100_000
    assert codec.Decoder(codec.DEFAULT_LEVEL, MEM, b"").decode(100) == b""
    cut = codec.Decoder(codec.DEFAULT_LEVEL, MEM, payload[:len(payload) // 2]).decode(len(TEXT))
    assert len(cut) < len(TEXT)


def test_decode_in_steps_equals_one_decode():
    payload, _ = compress(TEXT)
    dec = codec.Decoder(codec.DEFAULT_LEVEL, MEM, payload)
    parts = [dec.decode(n) for n in (0, 1, 7, 100, len(TEXT) - 108)]
    assert b"".join(parts) == TEXT


def test_compress_and_decompress_in_fresh_processes(tmp_path):
    """No hash seed, address or thread count may reach a prediction."""
    data = TEXT + INPUTS["invalid utf-8"][:2000]
    (tmp_path / "in").write_bytes(data)
    script = ("import sys; from orvela_engine import _codec as c\n"
              "d = open(sys.argv[1], 'rb').read(); e = c.Encoder(c.DEFAULT_LEVEL, c.MIN_MEMORY)\n"
              "open(sys.argv[2], 'wb').write(e.encode(d) + e.finish())\n")
    outputs = []
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        subprocess.run([sys.executable, "-c", script, str(tmp_path / "in"), str(tmp_path / seed)],
                       env=env, check=True, timeout=120)
        outputs.append((tmp_path / seed).read_bytes())
    assert outputs[0] == outputs[1] == compress(data)[0]
    assert decompress(outputs[0], len(data)) == data


@pytest.mark.parametrize("call, error, message", [
    (lambda: codec.Encoder(0, MEM), ValueError, "unknown level 0"),
    (lambda: codec.Encoder(99, MEM), ValueError, "unknown level 99"),
    (lambda: codec.Encoder(-1, MEM), ValueError, "unknown level -1"),
    (lambda: codec.Encoder(1.0, MEM), TypeError, "level"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, codec.MIN_MEMORY - 1), ValueError, "memory must be at least"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, -5), ValueError, "memory must be at least"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, 1 << 70), ValueError, "memory must be at most"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, "big"), TypeError, "memory"),
    (lambda: codec.model_bytes(7, MEM), ValueError, "unknown level 7"),
    (lambda: codec.Decoder(codec.DEFAULT_LEVEL, MEM, b"").decode(-1), ValueError, "n must be non-negative"),
    (lambda: codec.Decoder(codec.DEFAULT_LEVEL, MEM, b"").decode(1.5), TypeError, "n"),
    (lambda: codec.Decoder(codec.DEFAULT_LEVEL, MEM, "text"), TypeError, "bytes-like"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, MEM).encode("text"), TypeError, "bytes-like"),
    (lambda: codec.Encoder(codec.DEFAULT_LEVEL, MEM).encode([1, 2]), TypeError, "data"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_finished_encoder_refuses_more():
    enc = codec.Encoder(codec.DEFAULT_LEVEL, MEM)
    enc.encode(b"abc")
    enc.finish()
    with pytest.raises(ValueError, match="finished"):
        enc.encode(b"d")
    with pytest.raises(ValueError, match="finished"):
        enc.finish()


def test_bytes_like_inputs_code_alike():
    data = TEXT[:500]
    expected = compress(data)[0]
    for form in (bytearray(data), memoryview(data), memoryview(b"??" + data + b"!!")[2:-2]):
        enc = codec.Encoder(codec.DEFAULT_LEVEL, MEM)
        assert enc.encode(form) + enc.finish() == expected


def test_two_threads_on_one_encoder():
    """The access guard refuses or serialises: never a crash, never mixed bytes."""
    enc = codec.Encoder(codec.DEFAULT_LEVEL, MEM)
    chunk = TEXT[:3000]
    done, refused = [], []
    lock = threading.Lock()

    def work():
        for _ in range(6):
            try:
                out = enc.encode(chunk)
            except RuntimeError:
                with lock:
                    refused.append(1)
                continue
            with lock:
                done.append(out)
            try:
                enc.bits  # noqa: B018 - a read during another thread's encode
            except RuntimeError:
                pass

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    payload = b"".join(done) + enc.finish()
    # Chunks are equal, so whatever order the calls ran in, the output codes
    # as many copies as calls that ran.
    assert len(done) + len(refused) == 12
    assert decompress(payload, len(chunk) * len(done)) == chunk * len(done)


# ---------------------------------------------------------------- the twin

TWIN_INPUTS = {
    "text": TEXT[:1500],
    "binary": random.Random(9).randbytes(700),
    "invalid utf-8": INPUTS["invalid utf-8"][:600],
    "repeats": b"abcabcabd" * 60 + b"\n  indent\n  indent\n" * 10,
    "one byte": b"Q",
}


@pytest.mark.parametrize("level", codec.LEVELS)
@pytest.mark.parametrize("name", TWIN_INPUTS)
def test_twin_agrees_bit_for_bit(name, level):
    data = TWIN_INPUTS[name]
    probabilities, state = codec.trace(data, level, MEM)
    expected_probabilities, expected_state = twin.trace(data, level, MEM)
    got = list(memoryview(probabilities))
    assert len(got) == 8 * len(data)
    first = next((i for i, (a, b) in enumerate(zip(got, expected_probabilities)) if a != b), None)
    assert first is None, f"first differing bit: {first}"
    assert state == expected_state


@settings(max_examples=8, deadline=None)
@given(st.binary(max_size=200), st.sampled_from(codec.LEVELS))
def test_twin_agrees_on_random_bytes(data, level):
    probabilities, state = codec.trace(data, level, MEM)
    expected_probabilities, expected_state = twin.trace(data, level, MEM)
    assert list(memoryview(probabilities)) == expected_probabilities
    assert state == expected_state


def test_trace_costs_what_the_encoder_counts():
    import math
    probabilities, _ = codec.trace(TEXT, codec.DEFAULT_LEVEL, MEM)
    bits = [(byte >> (7 - i)) & 1 for byte in TEXT for i in range(8)]
    cost = sum(-math.log2((p if b else 4096 - p) / 4096) for p, b in zip(memoryview(probabilities), bits))
    assert compress(TEXT)[1] == pytest.approx(cost, rel=1e-12)
    assert codec.cost(TEXT, codec.DEFAULT_LEVEL, MEM, 0) == pytest.approx(cost, rel=1e-12)
