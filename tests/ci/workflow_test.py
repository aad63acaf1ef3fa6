#!/usr/bin/env python3
"""The forge's CI workflow, read as the forge reads it: valid YAML that runs
.ci/run on every push and pull request, as root in a privileged Debian 12
container, with standard input closed, within the maintainers' bound.

    workflow_test.py .github/workflows/ci.yml
"""
import sys

import yaml

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


with open(sys.argv[1], encoding="utf-8") as f:
    workflow = yaml.safe_load(f)

check(isinstance(workflow, dict), "the file is one YAML mapping")
# YAML 1.1 reads a bare `on` as true; the forge takes it as the key "on".
triggers = workflow.get("on", workflow.get(True))
if isinstance(triggers, (str, list)):
    triggers = {t: None for t in ([triggers] if isinstance(triggers, str) else triggers)}
check(isinstance(triggers, dict), "it names its triggers")
triggers = triggers or {}
for event in ("push", "pull_request"):
    check(event in triggers and not (triggers[event] or {}).get("branches"),
          f"it runs on every {event}, whatever the branch")

jobs = workflow.get("jobs") or {}
check(len(jobs) == 1, "one job")
for name, job in jobs.items():
    check(isinstance(job.get("runs-on"), str), f"{name}: runs on a hosted runner")
    container = job.get("container") or {}
    check(container.get("image") == "debian:12", f"{name}: in a debian:12 container")
    check("--privileged" in str(container.get("options", "")).split(),
          f"{name}: privileged, for the suites' network namespaces and tc")
    check("user" not in container and "--user" not in str(container.get("options", "")),
          f"{name}: as root, the container's default")
    check(0 < int(job.get("timeout-minutes", 0)) <= 90, f"{name}: bounded by 90 minutes")
    steps = job.get("steps") or []
    check(all(isinstance(s, dict) and ("run" in s) != ("uses" in s) for s in steps),
          f"{name}: every step either runs a command or uses an action")
    uses = [i for i, s in enumerate(steps) if str(s.get("uses", "")).startswith("actions/checkout@")]
    runs = [i for i, s in enumerate(steps) if ".ci/run" in str(s.get("run", ""))]
    check(len(uses) == 1 and len(runs) == 1 and uses[0] < runs[0],
          f"{name}: checks the repository out, then runs .ci/run once")
    if runs:
        command = steps[runs[0]]["run"]
        check("0<&-" in command or "</dev/null" in command.replace(" ", ""),
              f"{name}: .ci/run with standard input closed")
        check("DISPLAY" not in str(steps[runs[0]].get("env", {})),
              f"{name}: .ci/run without a display")

print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
