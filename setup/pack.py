#!/usr/bin/env python3
"""Makes the installer's two resources from the built files:

  pack.py --manifest OUT.json --payload OUT.xz --license LICENSE.txt \
          --url URL --support-url URL  DEST=FILE [DEST=FILE ...]

The manifest describes Quelva's installation: its tasks, shortcuts, PATH
entry, run entries, the file types and Explorer menus in the registry, and
the packed files (each DEST, e.g. "{app}\\Quelva.exe", with FILE's size, in
the order given). The payload is those files' bytes one after another,
compressed by xz as one block with the x86 branch filter before LZMA2 (64 MiB
dictionary) and a CRC-64 check.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

APP_ID = "5D19C7A4-2E80-4F3B-8C66-91AE03D27B5F"
EXTENSIONS = [".zip", ".7z", ".rar", ".tar", ".gz", ".tgz", ".xz", ".txz", ".zst", ".tzst",
              ".bz2", ".tbz", ".tbz2", ".001", ".r00"]
GUI = "{app}\\Quelva-GUI.exe"
ICON = GUI + ",0"
CLASSES = "Software\\Classes"


def command(args):
    """The quoted program path and its arguments; %1 is the selected item."""
    return f'"{GUI}" ' + args


ITEM = '"%1"'


def reg(key, name, value, uninstall="value"):
    return {"root": "HKA", "key": key, "name": name, "value": value, "uninstall": uninstall}


def registry():
    progid = CLASSES + "\\Quelva.Archive"
    app_key = CLASSES + "\\Applications\\Quelva-GUI.exe"
    out = [
        reg(progid, None, "Archive", "key"),
        reg(progid + "\\DefaultIcon", None, ICON),
        reg(progid + "\\shell\\open\\command", None, command(ITEM)),
        reg(app_key, "FriendlyAppName", "Quelva", "key"),
        reg(app_key + "\\shell\\open\\command", None, command(ITEM)),
    ]

    def menu(ext):
        return f"{CLASSES}\\SystemFileAssociations\\{ext}\\shell\\Quelva"

    archive_rows = [
        lambda e: reg(f"{CLASSES}\\{e}\\OpenWithProgids", "Quelva.Archive", ""),
        lambda e: reg(menu(e), "MUIVerb", "Quelva", "key"),
        lambda e: reg(menu(e), "Icon", ICON),
        lambda e: reg(menu(e), "SubCommands", ""),
    ]
    verbs = [("1open", "Open in Quelva", ITEM),
             ("2ask", "Extract files...", f"x {ITEM} --ask"),
             ("3folder", "Extract to folder", f"x {ITEM}"),
             ("4here", "Extract here", f"x {ITEM} --here"),
             ("5test", "Test archive", f"t {ITEM}")]
    for verb, label, args in verbs:
        archive_rows.append(lambda e, v=verb, l=label: reg(f"{menu(e)}\\shell\\{v}", "MUIVerb", l))
        archive_rows.append(lambda e, v=verb, a=args: reg(f"{menu(e)}\\shell\\{v}\\command", None, command(a)))
    for row in archive_rows:
        out.extend(row(ext) for ext in EXTENSIONS)

    # The menus on every file and on folders: the same root, two add verbs.
    menus = [f"{CLASSES}\\*\\shell\\Quelva", f"{CLASSES}\\Directory\\shell\\Quelva"]
    add_rows = [
        lambda m: reg(m, "MUIVerb", "Quelva", "key"),
        lambda m: reg(m, "Icon", ICON),
        lambda m: reg(m, "SubCommands", ""),
        lambda m: reg(m + "\\shell\\6add", "MUIVerb", "Add to archive..."),
        lambda m: reg(m + "\\shell\\6add\\command", None, command(f"a --ask {ITEM}")),
        lambda m: reg(m + "\\shell\\7zip", "MUIVerb", "Add to ZIP"),
        lambda m: reg(m + "\\shell\\7zip\\command", None, command(f"a {ITEM}")),
    ]
    for row in add_rows:
        out.extend(row(m) for m in menus)
    return out


def manifest(packed, license_text, url, support_url):
    return {
        "app": {
            "id": APP_ID,
            "name": "Quelva",
            "version": "1.5.4",
            "publisher": "Dravik",
            "url": url,
            "support_url": support_url,
            "dir": "{pf}\\Quelva",
            "scope": "ask",
            "delete": ["{app}\\*.old"],
            "uninstall_icon": GUI,
        },
        "task": [
            {"name": "addtopath", "label": "Add Quelva to PATH (run Quelva from any terminal)", "checked": True},
            {"name": "desktopicon", "label": "Create a desktop shortcut", "checked": False},
        ],
        "shortcut": [
            {"path": "{programs}\\Quelva", "target": GUI},
            {"path": "{desktop}\\Quelva", "target": GUI, "task": "desktopicon"},
        ],
        "registry": registry(),
        "path": [{"dir": "{app}", "task": "addtopath"}],
        "run": [
            {"file": GUI, "wait": True, "launch": True},
            {"file": GUI, "wait": False, "if_param": "UPDATE=1"},
        ],
        "uninstall_run": [],
        "packed": packed,
        "license_text": license_text,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--license", required=True, help="the product's licence text (shown by the wizard)")
    ap.add_argument("--url", default="")
    ap.add_argument("--support-url", default="")
    ap.add_argument("--xz", default="xz")
    ap.add_argument("--strip", help="strip tool for the .exe files (the build's own are not touched)")
    ap.add_argument("files", nargs="+", metavar="DEST=FILE")
    a = ap.parse_args()

    packed, sources = [], []
    work = tempfile.mkdtemp(prefix="quelva-pack-")
    for pair in a.files:
        dest, sep, path = pair.partition("=")
        if not sep:
            sys.exit(f"pack.py: expected DEST=FILE, got {pair!r}")
        if a.strip and path.lower().endswith(".exe"):
            stripped = os.path.join(work, os.path.basename(path))
            shutil.copyfile(path, stripped)
            subprocess.run([a.strip, stripped], check=True)
            path = stripped
        packed.append({"dest": dest, "size": os.path.getsize(path)})
        sources.append(path)
    with open(a.license, encoding="utf-8") as f:
        license_text = f.read()

    doc = manifest(packed, license_text, a.url, a.support_url)
    with open(a.manifest, "w", encoding="utf-8", newline="\n") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)

    xz = subprocess.Popen([a.xz, "--format=xz", "--check=crc64", "--x86", "--lzma2=preset=9,dict=64MiB",
                           "--threads=1", "--stdout", "-"],
                          stdin=subprocess.PIPE, stdout=open(a.payload, "wb"))
    for path in sources:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                xz.stdin.write(chunk)
    xz.stdin.close()
    rc = xz.wait()
    shutil.rmtree(work)
    if rc != 0:
        sys.exit("pack.py: xz failed")


if __name__ == "__main__":
    main()
