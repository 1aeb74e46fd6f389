"""Checks the service definitions: the launchd property list parses and names the job, its program
and its file limits; the systemd unit raises the file limit, reads the operator from an optional environment file and
starts the helper where the Debian package puts it; the Debian changelog's latest entry is the project's version and
the copyright file is machine-readable."""
import os
import plistlib
import re
import sys

root = sys.argv[1]
with open(root + "/macos/com.tarnwick.helper.plist", "rb") as f:
    job = plistlib.load(f, fmt=plistlib.FMT_XML)
assert job["Label"] == "com.tarnwick.helper", job["Label"]
assert job["BundleProgram"] == "Contents/MacOS/tarnwick-helper", job["BundleProgram"]
assert job["RunAtLoad"] is True and job["KeepAlive"] is True
assert job["EnvironmentVariables"] == {"XPC_SERVICE_NAME": "com.tarnwick.helper"}, job["EnvironmentVariables"]
soft = job["SoftResourceLimits"]["NumberOfFiles"]
hard = job["HardResourceLimits"]["NumberOfFiles"]
assert 4096 <= soft <= hard, (soft, hard)

with open(root + "/linux/tarnwick-helper.service") as f:
    unit = f.read().splitlines()
limits = [l.split("=", 1)[1] for l in unit if l.startswith("LimitNOFILE=")]
assert len(limits) == 1 and int(limits[0]) >= 4096, limits
assert "Environment=XPC_SERVICE_NAME=com.tarnwick.helper" in unit
# Optional ("-"): a helper installed without an operator still starts.
assert "EnvironmentFile=-/etc/tarnwick/helper.env" in unit
# Where the Debian package installs the helper; started again whenever it exits.
assert "ExecStart=/usr/libexec/tarnwick/tarnwick-helper" in unit
assert "Restart=always" in unit

with open(os.path.join(root, "..", "CMakeLists.txt")) as f:
    version = re.search(r"project\(tarnwick VERSION ([0-9.]+)", f.read()).group(1)
with open(root + "/linux/debian/changelog") as f:
    changelog = f.read()
top = re.match(r"tarnwick \(([^)]+)\) [a-z-]+; urgency=[a-z]+\n", changelog)
assert top and top.group(1) == version, (top and top.group(1), version, "add a changelog entry for the new version")
# Every entry ends with its maintainer line.
assert re.search(r"\n -- [^<\n]+ <[^>\n]+>  \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}\n", changelog), changelog
with open(root + "/linux/debian/copyright") as f:
    copyright_text = f.read()
assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
print("packaging: ok")
