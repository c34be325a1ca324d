#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks tpdecode's --json lines against its report for a person: every line
# a JSON object, each tape's object saying what its report line says, the
# totals counting the tapes and giving the exit status.
# Usage: box_report.py OUT ERR STATUS [several]
#        box_report.py --takes OUT FILE RECORDING...   the tape written as FILE has those takes
#        box_report.py --error OUT [FILE]              an error (about FILE), the totals failed
import json
import sys


def clock(seconds):
    millis = round(max(0.0, seconds) * 1000)
    return "%02d:%02d.%03d" % (millis // 60000, millis // 1000 % 60, millis % 1000)


def report(tape):
    line = "tape %d: %s-%s %s %s, %d body bytes, speed %.1f%%, " % (
        tape["tape"], clock(tape["start"]), clock(tape["end"]), tape["type"], tape["header_text"],
        tape["body_bytes"], tape["speed"] * 100)
    if tape["status"] == "ok":
        return line + "ok"
    parts = []
    for span in tape["damage"]:
        where = ("offset %d" % span["first"]) if span["first"] == span["last"] else (
            "offsets %d-%d" % (span["first"], span["last"]))
        parts.append("%s at %s-%s (%s)" % (where, clock(span["start"]), clock(span["end"]), span["reason"]))
    return line + "damaged: " + "; ".join(parts)


def main():
    out, err, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    several = len(sys.argv) > 4
    objects = []
    with open(out, encoding="utf-8") as lines:
        for number, text in enumerate(lines, 1):
            try:
                objects.append(json.loads(text))
            except ValueError as error:
                sys.exit("line %d is not JSON: %s: %r" % (number, error, text))
            if not isinstance(objects[-1], dict):
                sys.exit("line %d is not an object" % number)
    if not objects or objects[-1].get("kind") != "totals":
        sys.exit("the last line is not the totals")
    totals = objects[-1]
    tapes = [o for o in objects[:-1] if o["kind"] == "tape"]
    with open(err, encoding="utf-8", errors="replace") as lines:
        reported = [l.rstrip("\n") for l in lines if "tape " in l and not l.startswith(("  ", "tpdecode:"))]
    wanted = [((t["recording"] + ": ") if several else "") + report(t) for t in tapes]
    if wanted != reported:
        sys.exit("the JSON says\n  %s\nthe report says\n  %s" % ("\n  ".join(wanted), "\n  ".join(reported)))
    ok = sum(t["status"] == "ok" for t in tapes)
    for key, value in (("tapes", len(tapes)), ("ok", ok), ("damaged", len(tapes) - ok), ("status", status)):
        if totals[key] != value:
            sys.exit("the totals give %s %r, not %r" % (key, totals[key], value))
    written = [t["file"] for t in tapes if t["file"] is not None]
    if status != 2 and totals["written"] != len(written):
        sys.exit("the totals give %d written, yet %d tapes name a file" % (totals["written"], len(written)))
    for t in tapes:
        if t["status"] == "ok" and t["damage"] or t["status"] == "damaged" and not t["damage"]:
            sys.exit("tape %d's status and damage disagree" % t["tape"])
        if len(t["header_hex"]) != 12 or not t["takes"]:
            sys.exit("tape %d's header or takes are wrong" % t["tape"])
        for span in t["damage"]:
            if not isinstance(span["past_end"], bool) or span["first"] > span["last"]:
                sys.exit("tape %d's damage is wrong" % t["tape"])
    # What each image written holds is what its object says.
    for t in tapes:
        if t["file"] is None or status == 2:
            continue
        with open(t["file"], "rb") as image:
            data = image.read()
        if data[10:16].hex() != t["header_hex"] or data[9] != t["type_byte"] or len(data) - 16 != t["body_bytes"]:
            sys.exit("%s does not hold the header, type and body that tape %d's object gives" % (t["file"], t["tape"]))
    print("ok: %d tapes, totals %s" % (len(tapes), json.dumps(totals)))


def lines(path):
    with open(path, encoding="utf-8") as text:
        return [json.loads(line) for line in text]


def takes():
    tapes = [t for t in lines(sys.argv[2]) if t.get("file") and t["file"].endswith("/" + sys.argv[3])]
    if len(tapes) != 1 or [take["recording"] for take in tapes[0]["takes"]] != sys.argv[4:]:
        sys.exit("the takes of %s are not %s: %s" % (sys.argv[3], sys.argv[4:], tapes))


def error():
    objects = lines(sys.argv[2])
    errors = [o for o in objects if o["kind"] == "error"]
    if not errors or len(sys.argv) > 3 and sys.argv[3] and errors[0]["file"] != sys.argv[3]:
        sys.exit("no error about %r: %s" % (sys.argv[3:], errors))
    if objects[-1]["kind"] != "totals" or objects[-1]["status"] != 2 or objects[-1]["written"] != 0:
        sys.exit("the totals are not a failure: %s" % objects[-1])


{"--takes": takes, "--error": error}.get(sys.argv[1], main)()
