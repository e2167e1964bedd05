#!/usr/bin/env python3
"""Turns the raw measurements of bench/run into the table of medians and ratios.

Prints the table, appends one JSON line to results.jsonl and rewrites
RESULTS.md. A measurement that failed or is missing shows as "-"; the table is
still written, so a run cut short reports what it did measure.
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess

WAYS = ["direct", "kelvo", "ssh"]
MIB = 1024 * 1024
GIB = 1024 * MIB


def load(path):
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                rows.append(json.loads(line))
    return rows


def read_out(row, base):
    name = row.get("out") or ""
    path = os.path.join(base, name)
    if not name or not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def last_json(text):
    """The last JSON object line of a kbench output (hold prints two)."""
    objs = [json.loads(l) for l in text.splitlines() if l.startswith("{")]
    merged = {}
    for o in objs:
        merged.update(o)
    return merged


def wrk_values(text):
    out = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        out["rps"] = float(m.group(1))
    units = {"us": 1e-3, "ms": 1.0, "s": 1000.0}
    for pct, key in (("50%", "p50_ms"), ("99%", "p99_ms")):
        m = re.search(r"^\s+" + re.escape(pct) + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if m:
            out[key] = float(m.group(1)) * units[m.group(2)]
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    out["errors"] = errors
    m = re.search(r"(\d+) requests in ([\d.]+)(ms|s|m)\b", text)
    if m:
        out["requests"] = int(m.group(1))
    return out


def wrk_metrics(workload, text):
    return {f"{workload}.{k}": value for k, value in wrk_values(text).items()
            if k != "requests"}


def values_of(row, base):
    """Metric name -> value for one measurement; empty when it failed."""
    w = row["workload"]
    text = read_out(row, base)
    agent = row.get("agent") or {}
    gateway = row.get("gateway") or {}
    v = {}
    try:
        if w.startswith("bulk_"):
            if row.get("rc", 1) != 0:
                return {}
            end = json.loads(text)["end"]
            recv = end["sum_received"]
            v[w + ".gbps"] = recv["bits_per_second"] / 1e9
            gib = recv["bytes"] / GIB
            if agent and gib > 0:
                v[w + ".agent_cpu_per_gib"] = agent["cpu_s"] / gib
                v[w + ".gateway_cpu_per_gib"] = gateway["cpu_s"] / gib
        elif w.startswith("longlink_") and w != "longlink_link":
            if row.get("rc", 1) != 0:
                return {}
            v[w + ".mbps"] = json.loads(text)["end"]["sum_received"]["bits_per_second"] / 1e6
        elif w == "longlink_link":
            j = last_json(text)
            v["longlink.link_peak_mib"] = max(j["forward"]["peak_queued_mib"],
                                              j["back"]["peak_queued_mib"])
        elif w == "pingpong":
            j = last_json(text)
            v["pingpong.p50_us"] = j["p50_us"]
            v["pingpong.p99_us"] = j["p99_us"]
        elif w == "connrate":
            j = last_json(text)
            v["connrate.per_s"] = j["per_s"]
            v["connrate.errors"] = j["errors"]
        elif w == "concurrent":
            j = last_json(text)
            v["concurrent.wall_s"] = j["wall_s"]
            v["concurrent.ok"] = j["ok"]
            v["concurrent.resets"] = j["resets"]
            v["concurrent.other_failures"] = (
                j["short"] + j["corrupt"] + j["refused"] + j["errors"] + j["timed_out"])
            tcp = row.get("tcp") or {}
            if "listen_overflows" in tcp:
                v["concurrent.listen_overflows"] = tcp["listen_overflows"]
                v["concurrent.tcp_resets_sent"] = tcp["out_rsts"]
            if agent:
                v["concurrent.agent_peak_mib"] = agent["hwm_kib"] / 1024
                v["concurrent.gateway_peak_mib"] = gateway["hwm_kib"] / 1024
                v["concurrent.agent_cpu_s"] = agent["cpu_s"]
                v["concurrent.gateway_cpu_s"] = gateway["cpu_s"]
        elif w == "http":
            v.update(wrk_metrics("http", text))
            if agent:
                v["http.agent_cpu_s"] = agent["cpu_s"]
                v["http.gateway_cpu_s"] = gateway["cpu_s"]
        elif w in ("idle", "idle_after"):
            v[w + ".agent_rss_mib"] = agent["rss_kib"] / 1024
            v[w + ".gateway_rss_mib"] = gateway["rss_kib"] / 1024
        elif w == "hold":
            j = last_json(text)
            v["hold.held"] = j.get("held", 0)
            v["hold.refused_or_failed"] = (
                j.get("refused", 0) + j.get("failed", 0) + j.get("unanswered", 0))
            v["hold.still_open"] = j.get("still_open", 0)
            if agent:
                v["hold.agent_rss_mib"] = agent["rss_kib"] / 1024
                v["hold.gateway_rss_mib"] = gateway["rss_kib"] / 1024
                v["hold.agent_threads"] = agent["threads"]
        elif w.startswith("gw_"):
            v.update(gateway_values(row, w, text, agent, gateway))
    except (KeyError, ValueError, TypeError, IndexError):
        return {}
    return v


def gateway_values(row, w, text, agent, gateway):
    """The gateway group: "gateway" is kelvo-gateway, or for direct nginx
    terminating TLS itself; "agent" is kelvo (none for direct)."""
    v = {}
    tunnel = row["way"] != "direct"
    sides = [("gateway", gateway)] + ([("agent", agent)] if tunnel else [])
    if w == "gw_http":
        v.update(wrk_metrics("gw_http", text))
        requests = wrk_values(text).get("requests", 0)
        for side, stats in sides:
            if stats:
                v[f"gw_http.{side}_cpu_s"] = stats["cpu_s"]
                if requests > 0:
                    v[f"gw_http.{side}_cpu_us_per_req"] = stats["cpu_s"] * 1e6 / requests
    elif w.startswith("gw_bulk_"):
        if row.get("rc", 1) != 0:
            return {}
        j = last_json(text)
        v[w + ".gbps"] = j["gbps"]
        gib = j["bytes"] / GIB
        if gateway and gib > 0:
            v[w + ".gateway_cpu_per_gib"] = gateway["cpu_s"] / gib
        if agent and tunnel and gib > 0:
            v[w + ".agent_cpu_per_gib"] = agent["cpu_s"] / gib
    elif w == "gw_connrate":
        j = last_json(text)
        v["gw_connrate.per_s"] = j["per_s"]
        v["gw_connrate.errors"] = j["errors"]
    elif w == "gw_hold":
        j = last_json(text)
        held = j.get("held", 0)
        v["gw_hold.held"] = held
        v["gw_hold.refused_or_failed"] = (
            j.get("refused", 0) + j.get("failed", 0) + j.get("unanswered", 0))
        v["gw_hold.still_open"] = j.get("still_open", 0)
        before = row.get("rss_before_kib") or {}
        for side, now in sides:
            if now and held > 0:
                v[f"gw_hold.{side}_kib_per_conn"] = (now["rss_kib"] - before.get(side, 0)) / held
                v[f"gw_hold.{side}_cpu_s"] = now["cpu_s"]
                v[f"gw_hold.{side}_rss_mib"] = now["rss_kib"] / 1024
    return v


def tls_of(rows, base):
    """Way -> the TLS versions, cipher suites and groups the gateway group's
    clients negotiated."""
    seen = {}
    for row in rows:
        if row["workload"].startswith("gw_"):
            tls = last_json(read_out(row, base)).get("tls") if row.get("out") else None
            if tls:
                seen.setdefault(row["way"], set()).add(tls)
    return {w: sorted(t) for w, t in seen.items()}


# (metric, label, unit, better): better is "high", "low" or None (a count).
ROWS = [
    ("bulk_to_service_x1.gbps", "bulk to service, 1 conn", "Gbit/s", "high"),
    ("bulk_from_service_x1.gbps", "bulk from service, 1 conn", "Gbit/s", "high"),
    ("bulk_to_service_x4.gbps", "bulk to service, 4 conns", "Gbit/s", "high"),
    ("bulk_from_service_x4.gbps", "bulk from service, 4 conns", "Gbit/s", "high"),
    ("bulk_to_service_x1.agent_cpu_per_gib", "agent CPU per GiB, to service x1", "s/GiB", "low"),
    ("bulk_from_service_x1.agent_cpu_per_gib", "agent CPU per GiB, from service x1", "s/GiB", "low"),
    ("bulk_to_service_x4.agent_cpu_per_gib", "agent CPU per GiB, to service x4", "s/GiB", "low"),
    ("bulk_from_service_x4.agent_cpu_per_gib", "agent CPU per GiB, from service x4", "s/GiB", "low"),
    ("bulk_to_service_x1.gateway_cpu_per_gib", "gateway CPU per GiB, to service x1", "s/GiB", "low"),
    ("bulk_from_service_x1.gateway_cpu_per_gib", "gateway CPU per GiB, from service x1", "s/GiB", "low"),
    ("pingpong.p50_us", "1-byte round trip p50", "µs", "low"),
    ("pingpong.p99_us", "1-byte round trip p99", "µs", "low"),
    ("connrate.per_s", "sequential connections", "conn/s", "high"),
    ("connrate.errors", "sequential connection errors (all rounds)", "count", None),
    ("concurrent.wall_s", "concurrent x 1 MiB each way, wall", "s", "low"),
    ("concurrent.ok", "concurrent, completed", "count", None),
    ("concurrent.resets", "concurrent, resets (all rounds)", "count", None),
    ("concurrent.other_failures", "concurrent, other failures (all rounds)", "count", None),
    ("concurrent.listen_overflows", "concurrent, accept queue overflows (all rounds)", "count",
     None),
    ("concurrent.tcp_resets_sent", "concurrent, TCP resets sent (all rounds)", "count", None),
    ("concurrent.agent_peak_mib", "concurrent, agent peak RSS", "MiB", "low"),
    ("concurrent.gateway_peak_mib", "concurrent, gateway peak RSS", "MiB", "low"),
    ("concurrent.agent_cpu_s", "concurrent, agent CPU", "s", "low"),
    ("concurrent.gateway_cpu_s", "concurrent, gateway CPU", "s", "low"),
    ("http.rps", "HTTP requests/s (wrk, 1 KiB)", "req/s", "high"),
    ("http.p50_ms", "HTTP latency p50", "ms", "low"),
    ("http.p99_ms", "HTTP latency p99", "ms", "low"),
    ("http.errors", "HTTP errors (all rounds)", "count", None),
    ("http.agent_cpu_s", "HTTP, agent CPU", "s", "low"),
    ("http.gateway_cpu_s", "HTTP, gateway CPU", "s", "low"),
    ("idle.agent_rss_mib", "agent RSS, idle", "MiB", "low"),
    ("idle.gateway_rss_mib", "gateway RSS, idle", "MiB", "low"),
    ("idle_after.agent_rss_mib", "agent RSS, idle after the load", "MiB", "low"),
    ("hold.held", "idle connections held", "count", None),
    ("hold.refused_or_failed", "idle connections refused/failed", "count", None),
    ("hold.still_open", "still open after holding", "count", None),
    ("hold.agent_rss_mib", "agent RSS, holding them", "MiB", "low"),
    ("hold.gateway_rss_mib", "gateway RSS, holding them", "MiB", "low"),
    ("hold.agent_threads", "agent threads, holding them", "count", "low"),
    ("longlink_to_service.mbps", "one stream over the 25 ms link, to service", "Mbit/s", "high"),
    ("longlink_from_service.mbps", "one stream over the 25 ms link, from service", "Mbit/s",
     "high"),
    ("longlink.link_peak_mib", "25 ms link, most bytes it held at once", "MiB", None),
]


# The gateway group: direct is nginx terminating TLS itself, kelvo is
# kelvo-gateway's TLS port (server name) -> kelvo -> the same nginx.
GW_ROWS = [
    ("gw_http.rps", "HTTPS requests/s (wrk -c64, 1 KiB)", "req/s", "high"),
    ("gw_http.p50_ms", "HTTPS latency p50", "ms", "low"),
    ("gw_http.p99_ms", "HTTPS latency p99", "ms", "low"),
    ("gw_http.errors", "HTTPS errors (all rounds)", "count", None),
    ("gw_http.gateway_cpu_s", "HTTPS, TLS end CPU", "s", "low"),
    ("gw_http.agent_cpu_s", "HTTPS, agent CPU", "s", "low"),
    ("gw_http.gateway_cpu_us_per_req", "HTTPS, TLS end CPU per request", "µs", "low"),
    ("gw_http.agent_cpu_us_per_req", "HTTPS, agent CPU per request", "µs", "low"),
    ("gw_bulk_to_service.gbps", "bulk over one TLS connection, to service", "Gbit/s", "high"),
    ("gw_bulk_from_service.gbps", "bulk over one TLS connection, from service", "Gbit/s",
     "high"),
    ("gw_bulk_to_service.gateway_cpu_per_gib", "TLS end CPU per GiB, to service", "s/GiB",
     "low"),
    ("gw_bulk_from_service.gateway_cpu_per_gib", "TLS end CPU per GiB, from service", "s/GiB",
     "low"),
    ("gw_bulk_to_service.agent_cpu_per_gib", "agent CPU per GiB, to service", "s/GiB", "low"),
    ("gw_bulk_from_service.agent_cpu_per_gib", "agent CPU per GiB, from service", "s/GiB", "low"),
    ("gw_connrate.per_s", "new TLS connections, one after another (full handshake, one GET)",
     "conn/s", "high"),
    ("gw_connrate.errors", "new TLS connection errors (all rounds)", "count", None),
    ("gw_hold.held", "idle TLS visitors held (HEAD answered on each)", "count", None),
    ("gw_hold.refused_or_failed", "idle TLS visitors refused/failed", "count", None),
    ("gw_hold.still_open", "still open after holding", "count", None),
    ("gw_hold.gateway_kib_per_conn", "TLS end RSS per idle visitor", "KiB", "low"),
    ("gw_hold.gateway_cpu_s", "TLS end CPU establishing them", "s", "low"),
    ("gw_hold.gateway_rss_mib", "TLS end RSS holding them", "MiB", "low"),
    ("gw_hold.agent_kib_per_conn", "agent RSS per idle visitor", "KiB", "low"),
    ("gw_hold.agent_cpu_s", "agent CPU establishing them", "s", "low"),
]


# Failures count in every round, not only in the median one.
SUMMED = {"connrate.errors", "concurrent.resets", "concurrent.other_failures",
          "concurrent.listen_overflows", "concurrent.tcp_resets_sent", "http.errors",
          "gw_http.errors", "gw_connrate.errors"}


def medians(rows, base):
    samples = {}
    for row in rows:
        for metric, value in values_of(row, base).items():
            samples.setdefault(metric, {}).setdefault(row["way"], []).append(value)
    return {m: {w: (sum(vs) if m in SUMMED else statistics.median(vs)) for w, vs in by.items()}
            for m, by in samples.items()}


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def targets(med, hold_plan):
    """(name, value, comparison, bound, met) for each target of this run."""
    def get(metric, way):
        return med.get(metric, {}).get(way)

    out = []

    def add(name, value, cmp, bound):
        met = None if value is None else (value >= bound if cmp == ">=" else value <= bound)
        out.append((name, value, cmp, bound, met))

    def both(metric_a, metric_b, way):
        a, b = get(metric_a, way), get(metric_b, way)
        return None if a is None or b is None else a + b

    for d in ("to", "from"):
        for n in (1, 4):
            m = f"bulk_{d}_service_x{n}.gbps"
            add(f"bulk {d} service x{n}: kelvo / ssh", ratio(get(m, "kelvo"), get(m, "ssh")), ">=", 1.2)
    for d in ("to", "from"):
        for n in (1, 4):
            m = f"bulk_{d}_service_x{n}.agent_cpu_per_gib"
            add(f"agent CPU per GiB, {d} service x{n}: kelvo / ssh",
                ratio(get(m, "kelvo"), get(m, "ssh")), "<=", 0.8)
    for d in ("to", "from"):
        a = f"bulk_{d}_service_x1.agent_cpu_per_gib"
        g = f"bulk_{d}_service_x1.gateway_cpu_per_gib"
        add(f"whole tunnel CPU per GiB, {d} service: kelvo / ssh",
            ratio(both(a, g, "kelvo"), both(a, g, "ssh")), "<=", 1.0)
    for q in ("p50", "p99"):
        add(f"round trip {q}: kelvo / ssh",
            ratio(get(f"pingpong.{q}_us", "kelvo"), get(f"pingpong.{q}_us", "ssh")), "<=", 0.8)
    add("connection rate: kelvo / ssh",
        ratio(get("connrate.per_s", "kelvo"), get("connrate.per_s", "ssh")), ">=", 2.0)
    add("HTTP requests/s: kelvo / ssh",
        ratio(get("http.rps", "kelvo"), get("http.rps", "ssh")), ">=", 1.3)
    add("HTTP p99: kelvo / ssh",
        ratio(get("http.p99_ms", "kelvo"), get("http.p99_ms", "ssh")), "<=", 1.0)
    add("500 x 1 MiB: resets + failures, kelvo, all rounds",
        None if get("concurrent.resets", "kelvo") is None else
        get("concurrent.resets", "kelvo") + get("concurrent.other_failures", "kelvo"), "<=", 0)
    add("500 x 1 MiB: agent peak RSS, MiB", get("concurrent.agent_peak_mib", "kelvo"), "<=", 128)
    add("agent RSS idle, MiB", get("idle.agent_rss_mib", "kelvo"), "<=", 8)
    add("agent threads", get("hold.agent_threads", "kelvo"), "<=", 5)
    held = get("hold.held", "kelvo")
    add("idle connections refused/failed, kelvo", get("hold.refused_or_failed", "kelvo"), "<=", 0)
    if hold_plan:
        add("idle connections held, kelvo (asked 10,000)", held, ">=", 10000)
    for d in ("to", "from"):
        m = f"longlink_{d}_service.mbps"
        add(f"one stream over the 25 ms link, {d} service: kelvo / ssh",
            ratio(get(m, "kelvo"), get(m, "ssh")), ">=", 4)
    add("HTTPS requests/s: kelvo-gateway / nginx terminating TLS",
        ratio(get("gw_http.rps", "kelvo"), get("gw_http.rps", "direct")), ">=", 0.5)
    return out


def fmt(v):
    if v is None:
        return "-"
    if float(v).is_integer() or abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.2f}×"


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(f.readline().split()[1])
            mem = f"{kib / (1024 * 1024):.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    load = ""
    try:
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": cpu, "memory": mem, "kernel": platform.release(),
            "load": load}


def git_head(root):
    try:
        return subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--rounds", type=int, required=True)
    ap.add_argument("--quick", type=int, default=0)
    ap.add_argument("--only", default="",
                    help="the workload groups run, comma-separated; all when empty")
    ap.add_argument("--command", required=True)
    ap.add_argument("--jsonl", required=True)
    ap.add_argument("--markdown", required=True)
    args = ap.parse_args()

    rows = load(args.raw)
    base = os.path.dirname(os.path.abspath(args.raw))
    hold_plan = next((r for r in rows if r["workload"] == "hold_plan"), None)
    med = medians([r for r in rows if r["workload"] != "hold_plan"], base)
    tls = tls_of(rows, base)
    tgts = targets(med, hold_plan)
    if args.only:
        # The targets of the workloads not run say nothing.
        tgts = [t for t in tgts if t[1] is not None]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mach = machine()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    header = ["metric", "unit", "direct", "kelvo", "ssh -R", "kelvo/direct", "kelvo/ssh",
              "ssh/direct"]
    table = []
    for metric, label, unit, _ in ROWS:
        by = med.get(metric, {})
        if not by:
            continue
        d, k, s = by.get("direct"), by.get("kelvo"), by.get("ssh")
        table.append([label, unit, fmt(d), fmt(k), fmt(s), fmt_ratio(ratio(k, d)),
                      fmt_ratio(ratio(k, s)), fmt_ratio(ratio(s, d))])
    gw_header = ["metric", "unit", "direct TLS (nginx)", "kelvo-gateway", "gateway/direct"]
    gw_table = []
    for metric, label, unit, _ in GW_ROWS:
        by = med.get(metric, {})
        if not by:
            continue
        d, k = by.get("direct"), by.get("kelvo")
        gw_table.append([label, unit, fmt(d), fmt(k), fmt_ratio(ratio(k, d))])
    tls_note = ""
    if tls:
        tls_note = "Negotiated by the visitors: " + "; ".join(
            f"{'nginx' if w == 'direct' else 'kelvo-gateway'}: {', '.join(t)}"
            for w, t in sorted(tls.items())) + "."
    ttable = [[n, "-" if v is None else f"{v:.2f}", f"{c} {b:g}",
               "n/a" if met is None else ("met" if met else "NOT met")]
              for n, v, c, b, met in tgts]

    def text_table(head, body):
        widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
        lines = ["  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                           for i, c in enumerate(r)) for r in [head] + body]
        lines.insert(1, "  ".join("-" * w for w in widths))
        return "\n".join(lines)

    def md_table(head, body):
        lines = ["| " + " | ".join(head) + " |",
                 "|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|"]
        lines += ["| " + " | ".join(r) + " |" for r in body]
        return "\n".join(lines)

    plan_note = ""
    if hold_plan and hold_plan["planned"] < hold_plan["asked"] and hold_plan["threads_per_conn"] > 0:
        plan_note = (f"Idle connections: asked {hold_plan['asked']}, planned "
                     f"{hold_plan['planned']}: each tunnelled connection costs "
                     f"{hold_plan['threads_per_conn']} threads across agent and gateway, and "
                     f"threads take process IDs from the whole machine (pid_max "
                     f"{hold_plan['pid_max']}, shared); the run leaves a quarter of them free.")

    print()
    print(f"{args.command}   {now}   {mach['nproc']} × {mach['cpu']}, kernel {mach['kernel']}")
    print(f"medians of {args.rounds} round(s), failure counts summed over them; "
          "ratios are of these")
    if table:
        print()
        print(text_table(header, table))
    if gw_table:
        print()
        print(text_table(gw_header, gw_table))
        if tls_note:
            print(tls_note)
    if ttable:
        print()
        print(text_table(["target", "value", "wanted", ""], ttable))
    if plan_note:
        print()
        print(plan_note)

    record = {
        "date": now, "command": args.command, "rounds": args.rounds, "quick": bool(args.quick),
        "only": [g for g in args.only.split(",") if g],
        "commit": git_head(root), "machine": mach, "medians": med, "tls": tls,
        "targets": [{"name": n, "value": v, "cmp": c, "bound": b, "met": met}
                    for n, v, c, b, met in tgts],
        "hold_plan": hold_plan,
    }
    with open(args.jsonl, "a") as f:
        f.write(json.dumps(record, sort_keys=True) + "\n")

    run_line = (f"{now}, commit {record['commit']}, `{args.command}`"
                f" ({'quick smoke run' if args.quick else 'full run' if not args.only else 'some groups'},"
                f" medians of {args.rounds} round(s)).")
    body = []
    if table:
        body += [
            "Ways: **direct** loopback to the service; **kelvo** through a `--tcp` port of "
            "`kelvo-gateway` and `kelvo tunnel`; **ssh** through a private `sshd` and `ssh -R` "
            "(aes128-gcm@openssh.com, with a remote command). \"agent\" is `kelvo` or the "
            "`ssh` client; \"gateway\" is `kelvo-gateway` or sshd's session processes. The 25 ms "
            "link rows put a delaying proxy (`kbench delay`, 25 ms each way) between the agent "
            "and its gateway, between ssh and sshd, and for direct between the client and the "
            "service.",
            "",
            md_table(header, table),
            "",
        ]
    if gw_table:
        body += [
            ("### " if args.only else "## ") + "The gateway over TLS",
            "",
            "Visitor → TLS → `kelvo-gateway`'s TLS port (the tunnel chosen by the server name) → "
            "`kelvo tunnel` → nginx, beside the same nginx terminating TLS itself with the same "
            "certificate (ECDSA P-256, throwaway root): the physical reference. \"TLS end\" is "
            "`kelvo-gateway`, or nginx for direct; \"agent\" is `kelvo`. Idle visitors: RSS "
            "while holding them minus RSS before, divided by the number held; CPU from the "
            "first connection until all are held."
            + (" " + tls_note if tls_note else ""),
            "",
            md_table(gw_header, gw_table),
            "",
        ]
    if ttable:
        body += ["#### Targets" if args.only else "## Targets", "",
                 md_table(["target", "value", "wanted", ""], ttable), ""]
    if plan_note:
        body += [plan_note, ""]

    if args.quick:
        # A smoke run says only that everything works: it replaces nothing.
        return
    partial_marker = "\n## Latest run of some groups"
    if not args.only:
        md = [
            "# Benchmark results",
            "",
            "Latest run: " + run_line,
            "",
            f"Machine: {mach['nproc']} cores ({mach['cpu']}), {mach['memory']}, "
            f"Linux {mach['kernel']}; shared with other work while it ran (load average "
            f"{mach['load']} at its end), so compare ratios within this run rather than "
            "absolute figures across runs.",
            "",
        ] + body + [
            "What stands in the way of the targets not met, and the profile behind it, is in "
            "[PROFILE.md](PROFILE.md).", ""]
        with open(args.markdown, "w") as f:
            f.write("\n".join(md))
        return
    # A run of some groups lacks the others: the last full run stays, and this
    # one replaces the section of the previous partial run below it.
    kept = ""
    if os.path.exists(args.markdown):
        with open(args.markdown) as f:
            kept = f.read().split(partial_marker)[0].rstrip("\n") + "\n"
    md = [
        partial_marker.lstrip("\n"),
        "",
        run_line + f" Machine: {mach['nproc']} cores ({mach['cpu']}), {mach['memory']}, "
        f"Linux {mach['kernel']}, shared with other work while it ran (load average "
        f"{mach['load']} at its end).",
        "",
    ] + body
    with open(args.markdown, "w") as f:
        f.write(kept + "\n" + "\n".join(md))


if __name__ == "__main__":
    main()
