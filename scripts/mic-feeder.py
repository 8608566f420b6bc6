#!/usr/bin/env python3
"""Feeds the virtual microphone in real time: queued speech, else silence.

Usage: mic-feeder.py PIPE_SOURCE_FIFO INPUT_FIFO
Anything written to INPUT_FIFO (s16le, 16 kHz, mono) is played next; between writes the
microphone hears silence, as a real one would, so capture never stalls. INPUT_FIFO.queued
holds the number of bytes still waiting to be played, so a test can wait until the speech of
an earlier test has been heard out (scripts/mic-wait-idle); INPUT_FIFO.received holds the
number of bytes taken from INPUT_FIFO so far, so a writer can wait until its speech is queued.
"""
import os
import sys
import time

RATE = 16000
CHUNK = 320  # 20 ms of samples
out_path, in_path = sys.argv[1], sys.argv[2]
out = os.open(out_path, os.O_WRONLY)
inp = os.open(in_path, os.O_RDONLY | os.O_NONBLOCK)
keep = os.open(in_path, os.O_WRONLY)  # keeps the input open between writers
queue = bytearray()
status_path = in_path + ".queued"
received_path = in_path + ".received"
last_status = None
received = 0


def write_file(path, n):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(n))
    os.replace(tmp, path)


def write_status(n):
    write_file(status_path, n)


write_file(received_path, 0)


silence = bytes(CHUNK * 2)
next_t = time.monotonic()
while True:
    taken = 0
    try:
        while True:
            data = os.read(inp, 65536)
            if not data:
                break
            queue += data
            taken += len(data)
    except BlockingIOError:
        pass
    if taken:
        # Queued before it counts as received, so a writer that saw it received finds it queued.
        write_status(len(queue))
        last_status = len(queue)
        received += taken
        write_file(received_path, received)
    if queue:
        chunk = bytes(queue[: CHUNK * 2])
        del queue[: CHUNK * 2]
        chunk += bytes(CHUNK * 2 - len(chunk))
    else:
        chunk = silence
    if len(queue) != last_status:
        write_status(len(queue))
        last_status = len(queue)
    os.write(out, chunk)
    next_t += CHUNK / RATE
    delay = next_t - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    else:
        next_t = time.monotonic()
