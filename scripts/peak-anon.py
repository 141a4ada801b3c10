#!/usr/bin/env python3
"""Samples a process's private memory (RssAnon: not VmHWM, which also counts
mapped file pages) every 5 ms until the file STOP exists or the process ends,
then prints the peak in MB.

  peak-anon.py PID STOP
"""
import os
import sys
import time

pid, stop = sys.argv[1], sys.argv[2]
peak = 0
while not os.path.exists(stop):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    peak = max(peak, int(line.split()[1]))
                    break
    except OSError:
        break
    time.sleep(0.005)
print(f"{peak / 1024:.0f}")
