#!/usr/bin/env python3
"""Makes the MANIFEST and PAYLOAD of the setup that the wizard's check runs:

  wizard_setup.py --out DIR --tool TOOL.exe --xz XZ

A small application of its own (not Quelva's id, so the check never meets a
real installation) with two tasks, the all-users choice, a licence text with
mixed line ends, and one packed program, TOOL, which is also the Launch
entry: started with "{app}\\launched" it creates "launched.held" there; a
second run entry starts it with "{app}\\updated" after an install given
/UPDATE=1.
"""
import argparse
import json
import os
import subprocess

ap = argparse.ArgumentParser()
ap.add_argument("--out", required=True)
ap.add_argument("--tool", required=True)
ap.add_argument("--xz", required=True)
a = ap.parse_args()
os.makedirs(a.out, exist_ok=True)
tool = open(a.tool, "rb").read()
extra = b"extra file\r\n"
manifest = {
    "app": {
        "id": "{7A0B3C52-5E21-4D8F-9C44-2F6B1D0E9A31}",
        "name": "Wizard Check",
        "version": "0.9",
        "publisher": "Dravik",
        "dir": "{pf}\\Wizard Check",
        "scope": "ask",
    },
    "task": [
        {"name": "extra", "label": "Install the extra file"},
        {"name": "other", "label": "Another choice", "checked": False},
    ],
    "run": [
        {"file": "{app}\\tool.exe", "args": "{app}\\launched", "launch": True},
        {"file": "{app}\\tool.exe", "args": "{app}\\updated", "wait": False, "if_param": "UPDATE=1"},
    ],
    "packed": [
        {"dest": "{app}\\tool.exe", "size": len(tool)},
        {"dest": "{app}\\extra.txt", "size": len(extra), "task": "extra"},
    ],
    "license_text": "First line\nSecond line\r\nThird line\n",
}
with open(os.path.join(a.out, "manifest.json"), "w", encoding="utf-8", newline="\n") as f:
    json.dump(manifest, f, indent=1)
xz = subprocess.run([a.xz, "--format=xz", "--check=crc64", "-6", "-c"], input=tool + extra,
                    stdout=subprocess.PIPE, check=True).stdout
with open(os.path.join(a.out, "payload.xz"), "wb") as f:
    f.write(xz)
