"""A readable pure-Python twin of the native text model (orvela_engine._codec).

It computes the same probability for every bit, with the same integer
arithmetic, and ends in the same state, so the tests can compare the two bit
for bit. It is slow (tens of thousands of bits per second) and meant for
inputs of a few kilobytes.

What the model does, per bit of the input (most significant bit first):

* Context neurons: hashed contexts of the text so far fire one 16-byte slot
  of a shared table every half byte. A slot holds a check byte and the bit
  histories of the 15 bit positions of a half byte: each history is a small
  state counting the zeros and ones that followed the context there.
* Each context has a map from bit history to probability (its synapses'
  estimate), learned as bits arrive.
* An order-0 map (the bits of the current byte so far), and a match model:
  the last place where the last few bytes occurred predicts the byte that
  followed them, trusted by a map learned per match length.
* Three logistic mixers combine the stretched probabilities, each with its
  weight set chosen by a small context (the partial byte and the kind of the
  last byte; how many contexts have seen this bit and the match state; the
  kinds of the last two bytes and the bit position); a final mixer, its
  weights chosen by the match state, combines the three, and an adaptive
  probability map indexed by the partial byte and the last byte refines it.
"""

from __future__ import annotations

from array import array

M64 = (1 << 64) - 1
PHI = 0x9E3779B97F4A7C15
HASH_ADD = 0x243F6A8885A308D3
HASH_MUL = 0x13198A2E03707345

MIXER_RATE = 6
FINAL_RATE = 3
MIXER_SHIFT = 14
TRAIN_FLOOR = 96 * MIXER_RATE  # mixer errors this small leave the weights alone
INIT_WEIGHT = 1 << 14
WEIGHT_LIMIT = (1 << 19) - 1
STATE_MAP_LIMIT = 1023
ORDER0_LIMIT = 255
MATCH_LIMIT = 1023
MAX_INPUTS = 16
APM_CELLS = 33
MIXER1_SETS = 2048
MIXER2_SETS = 256
MIXER3_SETS = 512
FINAL_SETS = 16

MIN_MEMORY = 8 << 20

SQUASH_KNOTS = (1, 2, 4, 6, 10, 17, 27, 45, 74, 120, 194, 311, 488, 747, 1102, 1546, 2048,
                2550, 2994, 3349, 3608, 3785, 3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095)

# Context kinds, by level (the native levels() table).
LEVELS = {
    1: (("order", 1), ("order", 2), ("order", 3), ("order", 4), ("order", 6), ("word",), ("word_pair",),
        ("column",)),
    2: (("order", 1), ("order", 2), ("order", 3), ("order", 4), ("order", 5), ("order", 6), ("order", 8),
        ("word",), ("word_pair",), ("column",), ("sparse",)),
}
MATCH_MIN = {1: 5, 2: 5}


def mix(x: int) -> int:
    """The engine's keyed 64-bit mix, with the compressor's fixed key."""
    p = ((x ^ HASH_ADD) & M64) * HASH_MUL
    return (p & M64) ^ (p >> 64)


def squash_exact(d: int) -> int:
    if d > 2047:
        return 4095
    if d < -2047:
        return 1
    w = d & 127
    i = (d >> 7) + 16
    return (SQUASH_KNOTS[i] * (128 - w) + SQUASH_KNOTS[i + 1] * w + 64) >> 7


SQUASH = [squash_exact(d) for d in range(-2048, 2048)]


def squash(d: int) -> int:
    return SQUASH[max(-2047, min(2047, d)) + 2048]


def _stretch_table() -> list[int]:
    table = [0] * 4096
    nxt = 0
    for d in range(-2047, 2048):
        v = squash_exact(d)
        for p in range(nxt, v + 1):
            table[p] = d
        nxt = max(nxt, v + 1)
    for p in range(nxt, 4096):
        table[p] = 2047
    return table


STRETCH = _stretch_table()
MAJOR_LIMIT = (40, 24, 13, 8, 6, 5)


def next_history(n0: int, n1: int, bit: int) -> tuple[int, int, int]:
    """The bit history after `bit`: count it, discount the other count, stay in bounds."""
    if bit:
        n1 += 1
        if n0 > 2:
            n0 = n0 // 2 + 1
    else:
        n0 += 1
        if n1 > 2:
            n1 = n1 // 2 + 1
    while True:
        minor, major = min(n0, n1), max(n0, n1)
        cap = MAJOR_LIMIT[minor] if minor < 6 else -1
        if cap >= 0 and major <= cap:
            break
        if cap < 0:
            if n0 < n1:
                n0 -= 1
            else:
                n1 -= 1
        elif n0 > n1:
            n0 = cap
        else:
            n1 = cap
    return n0, n1, (bit if n0 > 0 and n1 > 0 else 2)


def _bit_histories() -> tuple[list[tuple[int, int]], list[int], list[int]]:
    """States numbered in breadth-first order from the empty history."""
    ids = {(0, 0, 2): 0}
    queue = [(0, 0, 2)]
    nxt: list[tuple[int, int]] = []
    head = 0
    while head < len(queue):
        a, b, _ = queue[head]
        pair = []
        for bit in (0, 1):
            h = next_history(a, b, bit)
            if h not in ids:
                ids[h] = len(queue)
                queue.append(h)
            pair.append(ids[h])
        nxt.append((pair[0], pair[1]))
        head += 1
    n0 = [q[0] for q in queue] + [0] * (256 - len(queue))
    n1 = [q[1] for q in queue] + [0] * (256 - len(queue))
    nxt += [(0, 0)] * (256 - len(nxt))
    return nxt, n0, n1


NEXT_STATE, STATE_N0, STATE_N1 = _bit_histories()
PRIORITY = [a + b for a, b in zip(STATE_N0, STATE_N1)]
RATES = [131072 // (2 * n + 3) for n in range(1024)]


def learn(table: list[int], i: int, bit: int, limit: int) -> None:
    """Moves a map entry (22-bit probability, 10-bit count) toward `bit`."""
    t = table[i]
    n = t & 1023
    p = t >> 10
    p += ((bit << 22) - p) * RATES[n] >> 16
    table[i] = (p << 10) | (n + 1 if n < limit else n)


def floor_pow2(x: int) -> int:
    p = 1
    while p <= x // 2:
        p *= 2
    return p


def layout(level: int, memory: int) -> dict[str, int]:
    n = len(LEVELS[level])
    fixed = (4 * (n * 256 + 256 + 64) + 4 * MAX_INPUTS * (MIXER1_SETS + MIXER2_SETS + MIXER3_SETS)
             + 4 * 3 * FINAL_SETS + 2 * APM_CELLS * 65536)
    free = memory - fixed
    history = floor_pow2(free // 8)
    match = floor_pow2(free // 16)
    lines = (free - history - match) // 64
    return {"fixed": fixed, "history_bits": history.bit_length() - 1, "match_bits": (match // 4).bit_length() - 1,
            "context_lines": lines, "total": fixed + lines * 64 + history + match}


def byte_class(c: int) -> int:
    """Eight kinds of byte: lower, upper, digit, space, newline, clause punctuation, non-ASCII, other."""
    if 97 <= c <= 122:
        return 0
    if 65 <= c <= 90:
        return 1
    if 48 <= c <= 57:
        return 2
    if c == 32:
        return 3
    if c == 10:
        return 4
    if c in b".,:;":
        return 5
    return 6 if c >= 128 else 7


def is_letter(c: int) -> bool:
    return 97 <= c <= 122 or 65 <= c <= 90 or c >= 128


class TextModel:
    def __init__(self, level: int, memory: int) -> None:
        self.kinds = LEVELS[level]
        self.match_min = MATCH_MIN[level]
        lay = layout(level, memory)
        self.lines = lay["context_lines"]
        self.history_bits = lay["history_bits"]
        self.match_bits = lay["match_bits"]
        self.mask = (1 << self.history_bits) - 1
        n = self.n = len(self.kinds)
        self.slots = bytearray(self.lines * 64)
        self.history = bytearray(1 << self.history_bits)
        self.match_index = [0] * (1 << self.match_bits)
        initial = []
        for s in range(256):
            a, b = STATE_N0[s], STATE_N1[s]
            initial.append((((2 * b + 1) << 22) // (2 * a + 2 * b + 2)) << 10)
        self.state_maps = initial * n
        self.order0 = [1 << 31] * 256
        self.match_map = [0] * 64
        for b in range(32):
            length = b if b < 16 else 16 + (b - 16) * 16
            sure = squash(min(2047, 64 + length * 32))
            self.match_map[2 * b] = (4096 - sure) << 20
            self.match_map[2 * b + 1] = sure << 20
        # The last lane of each weight set (its input is always zero) counts the set's updates.
        weight_set = [INIT_WEIGHT] * (MAX_INPUTS - 1) + [0]
        self.mixer1 = weight_set * MIXER1_SETS
        self.mixer2 = weight_set * MIXER2_SETS
        self.mixer3 = weight_set * MIXER3_SETS
        self.final = [22000] * (3 * FINAL_SETS)
        self.apm = [squash((j - 16) * 128) * 16 for j in range(APM_CELLS)] * 65536
        self.c0 = 1
        self.bit_pos = 0
        self.c8 = 0
        self.pos = 0
        self.word0 = self.word1 = 0
        self.line_start = self.prev_line_start = 0
        self.match_ptr = 0
        self.match_len = 0
        self.hashes = [0] * n
        self.slot = [0] * n
        self.node = [1] * n
        self.inputs = [0] * MAX_INPUTS  # zero past the level's inputs
        self.hash_contexts(0, 0)
        self.select_slots(0)

    # --- contexts -------------------------------------------------------
    def hash_contexts(self, above: int, column: int) -> None:
        c1 = self.c8 & 255
        for i, kind in enumerate(self.kinds):
            if kind[0] == "order":
                v = self.c8 & ((1 << (8 * kind[1])) - 1)
            elif kind[0] == "word":
                v = self.word0 ^ (c1 << 56)
            elif kind[0] == "word_pair":
                v = self.word0 ^ mix(self.word1)
            elif kind[0] == "column":
                v = above | (c1 << 8) | (min(column, 255) << 16) | ((self.c8 & 0xFF00) << 16)
            else:  # sparse
                v = self.c8 & 0xFFFF00
            self.hashes[i] = mix((v + (i + 1) * PHI) & M64)

    def select_slots(self, nibble: int) -> None:
        """Finds (or makes, replacing the least used) each context's slot in its line."""
        slots = self.slots
        for i in range(self.n):
            h = mix((self.hashes[i] + nibble * PHI) & M64)
            line = (((h >> 32) * self.lines) >> 32) * 64
            check = h & 255
            found = -1
            for k in range(4):
                if slots[line + k * 16] == check:
                    found = line + k * 16
                    break
            if found < 0:
                best, best_priority = 0, PRIORITY[slots[line + 1]]
                for k in range(1, 4):
                    p = PRIORITY[slots[line + k * 16 + 1]]
                    if p < best_priority:
                        best, best_priority = k, p
                found = line + best * 16
                slots[found:found + 16] = bytes(16)
                slots[found] = check
            self.slot[i] = found
            self.node[i] = 1

    def match_bucket(self) -> int:
        n = self.match_len
        return n if n < 16 else 16 + min((n - 16) >> 4, 15)

    # --- one bit --------------------------------------------------------
    def predict(self) -> int:
        inputs = self.inputs
        seen = 0
        for i in range(self.n):
            s = self.slots[self.slot[i] + self.node[i]]
            seen += s != 0
            inputs[i] = STRETCH[self.state_maps[i * 256 + s] >> 20]
        k = self.n
        inputs[k] = STRETCH[self.order0[self.c0] >> 20]
        self.match_slot = -1
        match_state = 0
        if self.match_len > 0:
            expected = self.history[self.match_ptr & self.mask] | 256
            if expected >> (8 - self.bit_pos) == self.c0:
                self.expected_bit = (expected >> (7 - self.bit_pos)) & 1
                b = self.match_bucket()
                self.match_slot = 2 * b + self.expected_bit
                match_state = 1 + min(b, 14)
        inputs[k + 1] = 0 if self.match_slot < 0 else STRETCH[self.match_map[self.match_slot] >> 20]
        inputs[k + 2] = 256

        # Weight sets chosen by small contexts.
        c1, c2 = self.c8 & 255, (self.c8 >> 8) & 255
        self.sets = ((self.mixer1, (self.c0 + 256 * byte_class(c1)) * MAX_INPUTS),
                     (self.mixer2, (min(seen, 15) * 16 + match_state) * MAX_INPUTS),
                     (self.mixer3, ((byte_class(c2) * 8 + byte_class(c1)) * 8 + self.bit_pos) * MAX_INPUTS))
        self.s = []
        for weights, at in self.sets:
            dot = sum((x * weights[at + j]) >> 8 for j, x in enumerate(inputs)) >> 8
            self.s.append(max(-2047, min(2047, dot)))
        self.p = [squash(v) for v in self.s]
        self.final_set = match_state * 3
        f = self.final[self.final_set:self.final_set + 3]
        self.pf = squash(max(-2047, min(2047, sum((v * w) >> 8 for v, w in zip(self.s, f)) >> 8)))

        s = STRETCH[self.pf] + 2048
        self.apm_weight = w = s & 127
        self.apm_index = (self.c0 | (c1 << 8)) * APM_CELLS + (s >> 7)
        a = (self.apm[self.apm_index] * (128 - w) + self.apm[self.apm_index + 1] * w) >> 11
        return max(1, min(4095, (self.pf + 3 * a + 2) >> 2))

    def update(self, bit: int) -> None:
        for (weights, at), p in zip(self.sets, self.p):
            n = weights[at + MAX_INPUTS - 1]
            if n < 4096:
                weights[at + MAX_INPUTS - 1] = n + 1
            err = ((bit << 12) - p) * (MIXER_RATE + 48 * 256 // (256 + n))  # young sets learn faster
            if -TRAIN_FLOOR < err < TRAIN_FLOOR:
                continue
            for j, x in enumerate(self.inputs):
                weights[at + j] = max(-WEIGHT_LIMIT, min(WEIGHT_LIMIT, weights[at + j] + ((x * err) >> MIXER_SHIFT)))
        errf = ((bit << 12) - self.pf) * FINAL_RATE
        for j, s in enumerate(self.s):
            w = self.final[self.final_set + j] + ((s * errf) >> MIXER_SHIFT)
            self.final[self.final_set + j] = max(-WEIGHT_LIMIT, min(WEIGHT_LIMIT, w))

        index = self.apm_index + (self.apm_weight >> 6)
        self.apm[index] += ((65535 if bit else 0) - self.apm[index]) >> 7

        for i in range(self.n):
            at = self.slot[i] + self.node[i]
            s = self.slots[at]
            learn(self.state_maps, i * 256 + s, bit, STATE_MAP_LIMIT)
            self.slots[at] = NEXT_STATE[s][bit]
            self.node[i] = self.node[i] * 2 + bit
        learn(self.order0, self.c0, bit, ORDER0_LIMIT)
        if self.match_slot >= 0:
            learn(self.match_map, self.match_slot, bit, MATCH_LIMIT)
            if bit != self.expected_bit:
                self.match_len = 0

        self.c0 = self.c0 * 2 + bit
        self.bit_pos += 1
        if self.bit_pos == 4:
            self.select_slots(self.c0)
        elif self.bit_pos == 8:
            self.end_of_byte()

    def end_of_byte(self) -> None:
        c = self.c0 & 255
        hist, mask = self.history, self.mask
        hist[self.pos & mask] = c
        self.pos += 1
        self.c8 = ((self.c8 << 8) | c) & M64
        self.c0 = 1
        self.bit_pos = 0
        if is_letter(c):
            lower = c + 32 if 65 <= c <= 90 else c
            self.word0 = ((self.word0 + lower + 1) * 0x2F0F3B1D7A6C5E4B) & M64
        elif self.word0:
            self.word1, self.word0 = self.word0, 0
        if c == 10:
            self.prev_line_start, self.line_start = self.line_start, self.pos
        column = self.pos - self.line_start
        above = 0
        if self.prev_line_start + column < self.line_start and self.pos - self.prev_line_start <= mask:
            above = hist[(self.prev_line_start + column) & mask]

        if self.match_len > 0:
            if hist[self.match_ptr & mask] == c:
                self.match_len = min(self.match_len + 1, 65535)
                self.match_ptr += 1
            else:
                self.match_len = 0
        n = self.match_min
        if self.pos >= n:
            key = self.c8 & ((1 << (8 * n)) - 1)
            slot = mix(key ^ 0x5BD1E9955BD1E995) >> (64 - self.match_bits)
            if self.match_len == 0:
                candidate = self.match_index[slot]
                distance = (self.pos - candidate) & 0xFFFFFFFF
                if candidate != 0 and 0 < distance <= mask:
                    start = self.pos - distance
                    length = 0
                    while (length < 32 and length < start
                           and hist[(start - 1 - length) & mask] == hist[(self.pos - 1 - length) & mask]):
                        length += 1
                    if length >= n:
                        self.match_len, self.match_ptr = length, start
            self.match_index[slot] = self.pos & 0xFFFFFFFF
        self.hash_contexts(above, column)
        self.select_slots(0)

    def dump(self) -> bytes:
        """Every table and register in the native model's order and byte layout."""
        regs = (self.c0, self.bit_pos, self.c8, self.pos, self.word0, self.word1, self.line_start,
                self.prev_line_start, self.match_ptr, self.match_len)
        parts = [bytes(self.slots), bytes(self.history), array("I", self.match_index).tobytes(),
                 array("I", self.state_maps).tobytes(), array("I", self.order0).tobytes(),
                 array("I", self.match_map).tobytes(), array("i", self.mixer1).tobytes(),
                 array("i", self.mixer2).tobytes(), array("i", self.mixer3).tobytes(),
                 array("i", self.final).tobytes(), array("H", self.apm).tobytes(), array("Q", regs).tobytes()]
        return b"".join(parts)


def trace(data: bytes, level: int, memory: int) -> tuple[list[int], bytes]:
    """P(bit = 1) (12-bit) of every bit of `data`, and the state after."""
    model = TextModel(level, memory)
    probabilities = []
    for byte in data:
        for i in range(7, -1, -1):
            bit = (byte >> i) & 1
            probabilities.append(model.predict())
            model.update(bit)
    return probabilities, model.dump()
