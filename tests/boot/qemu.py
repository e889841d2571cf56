"""Boots images under QEMU with Debian's AAVMF firmware and checks what the console shows."""
import dataclasses
import os
import re
import selectors
import shutil
import subprocess
import tempfile
import time

import kernel_report

AAVMF_DIR = "/usr/share/AAVMF"
ANSI_ESCAPE = re.compile(rb"\x1b(\[[0-9;?=]*[A-Za-z]|[()][A-Za-z0-9]|[=>78DEHM])")


@dataclasses.dataclass
class Scenario:
    name: str
    image: str | None                 # started with -kernel; None boots from the scenario's disks
    append: str | None = ""           # load options; None boots without -append
    qemu_args: list = dataclasses.field(default_factory=list)
    expect: list = dataclasses.field(default_factory=list)   # lines that must appear, in any order
    reject: list = dataclasses.field(default_factory=list)   # texts that no line may contain
    done_when: str | None = None      # start of a line that ends the boot once everything expected is seen
    timeout: float = 60.0
    vars_file: str = "AAVMF_VARS.fd"
    code_file: str = "AAVMF_CODE.fd"
    # Judges the test kernel's report of one boot: a list of problems, empty when all is well.
    check: object = None
    boots: int = 1                     # boots of the same scenario, one after the other
    check_boots: object = None         # judges the reports of all boots together
    shared_vars: bool = False          # the boots use one copy of the variable store in turn
    tpm: bool = False                  # a software TPM 2.0 (swtpm) on tpm-tis-device, new for each boot
    # Once a console line that starts with this has appeared, the key is typed on the serial console.
    key_after: str | None = None
    key: bytes = b"\r"
    # Judges the console of one boot as a list of (seconds since QEMU started, line), which
    # tells when each line appeared: returns (problems, notes), the notes being what it measured.
    console_check: object = None


@dataclasses.dataclass
class Result:
    scenario: Scenario
    passed: bool
    problems: list
    lines: list
    seconds: float
    notes: list = dataclasses.field(default_factory=list)  # what the console checks measured


def console_lines(raw):
    """The console text as lines, without terminal control sequences and carriage returns."""
    text = ANSI_ESCAPE.sub(b"", raw).decode("utf-8", errors="replace")
    return [line.rstrip("\r ").lstrip("\r") for line in text.replace("\r\n", "\n").split("\n")]


def tpm_args(socket):
    return ["-chardev", f"socket,id=chrtpm,path={socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis-device,tpmdev=tpm0"]


def start_tpm(directory):
    """A swtpm for one boot, its state and control socket in the directory; QEMU may connect
    once the socket exists."""
    socket = os.path.join(directory, "swtpm.sock")
    state = os.path.join(directory, "tpm-state")
    os.mkdir(state)
    process = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                                "--ctrl", f"type=unixio,path={socket}", "--flags", "startup-clear"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(socket):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            raise RuntimeError("swtpm did not start")
        time.sleep(0.05)
    return process, socket


def qemu_command(scenario, vars_copy, tpm_socket=None):
    command = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1G", "-nographic",
               "-no-reboot", "-monitor", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={os.path.join(AAVMF_DIR, scenario.code_file)}",
               "-drive", f"if=pflash,format=raw,file={vars_copy}"]
    # Without an image the firmware boots from the scenario's own disks.
    if scenario.image is not None:
        command += ["-kernel", scenario.image]
    if scenario.append is not None:
        command += ["-append", scenario.append]
    if tpm_socket is not None:
        command += tpm_args(tpm_socket)
    return command + scenario.qemu_args


def fresh_vars(scenario, directory):
    vars_copy = os.path.join(directory, "vars.fd")
    shutil.copyfile(os.path.join(AAVMF_DIR, scenario.vars_file), vars_copy)
    return vars_copy


def boot_once(scenario, start, shared_vars=None):
    """One boot to its answer or the scenario's time-out: the console lines, when each complete
    line first appeared (seconds from the start), and whether it timed out. A fresh copy of the
    variable store unless one is shared."""
    with tempfile.TemporaryDirectory(prefix=f"boot-{scenario.name}.") as tmp:
        vars_copy = shared_vars or fresh_vars(scenario, tmp)
        tpm, tpm_socket = start_tpm(tmp) if scenario.tpm else (None, None)
        # The serial console reads QEMU's standard input: a pipe only when a key is to be typed.
        keyboard = subprocess.PIPE if scenario.key_after is not None else subprocess.DEVNULL
        process = subprocess.Popen(qemu_command(scenario, vars_copy, tpm_socket), stdin=keyboard,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        raw = bytearray()
        times = []
        timed_out = False
        key_typed = False
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        try:
            while True:
                left = scenario.timeout - (time.monotonic() - start)
                if left <= 0:
                    timed_out = True
                    break
                if not selector.select(timeout=min(left, 0.5)):
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                raw += chunk
                lines = console_lines(bytes(raw))
                # The last item is the line still being written.
                times += [time.monotonic() - start] * (len(lines) - 1 - len(times))
                if (not key_typed and scenario.key_after is not None
                        and any(line.startswith(scenario.key_after) for line in lines[:-1])):
                    key_typed = True
                    try:
                        process.stdin.write(scenario.key)
                        process.stdin.flush()
                    except BrokenPipeError:
                        pass
                if answered(scenario, lines):
                    break
        finally:
            selector.close()
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            if process.stdin is not None:
                try:
                    process.stdin.close()
                except BrokenPipeError:
                    pass
            if tpm is not None:
                if tpm.poll() is None:
                    tpm.kill()
                tpm.wait()
    lines = console_lines(bytes(raw))
    return lines, list(zip(times, lines)), timed_out


def boot(scenario, log_dir):
    """Runs the scenario's boots and judges the console and the test kernel's reports."""
    start = time.monotonic()
    problems, reports, logs, notes = [], [], [], []
    store = tempfile.TemporaryDirectory(prefix=f"vars-{scenario.name}.")
    shared_vars = fresh_vars(scenario, store.name) if scenario.shared_vars else None
    for number in range(scenario.boots):
        lines, timed, timed_out = boot_once(scenario, time.monotonic(), shared_vars)
        logs.append(lines)
        found = judge(scenario, lines, timed_out)
        prefix = f"boot {number + 1}: " if scenario.boots > 1 else ""
        if scenario.console_check:
            seen, measured = scenario.console_check(timed)
            found += seen
            notes += [prefix + note for note in measured]
        if scenario.check or scenario.check_boots:
            try:
                report = kernel_report.parse(lines)
            except kernel_report.ReportError as error:
                found.append(str(error))
            else:
                reports.append(report)
                if not report.complete:
                    found.append("the test kernel's report did not end")
                elif scenario.check:
                    found += scenario.check(report)
        problems += [prefix + problem for problem in found]
    store.cleanup()
    if scenario.check_boots and len(reports) == scenario.boots:
        problems += scenario.check_boots(reports)
    if log_dir:
        with open(os.path.join(log_dir, scenario.name + ".log"), "w") as log:
            log.write(" ".join(qemu_command(scenario, "VARS", "TPM" if scenario.tpm else None)) + "\n")
            for note in notes:
                log.write(f"measured: {note}\n")
            for lines in logs:
                log.write("\n" + "\n".join(lines) + "\n")
    return Result(scenario, not problems, problems, logs[-1], time.monotonic() - start, notes)


def pause_after(timed, first):
    """Seconds from the first line that starts with `first` to the next line with text, and
    that line; None when either never appeared."""
    starts = [at for at, (_, line) in enumerate(timed) if line.startswith(first)]
    if starts:
        seconds = timed[starts[0]][0]
        for later, line in timed[starts[0] + 1:]:
            if line:
                return later - seconds, line
    return None


def answered(scenario, lines):
    if scenario.done_when is None:
        return False
    seen = set(lines)
    return reached(scenario, lines) and all(line in seen for line in scenario.expect)


def reached(scenario, lines):
    return any(line.startswith(scenario.done_when) for line in lines)


def judge(scenario, lines, timed_out):
    problems = []
    seen = set(lines)
    for line in scenario.expect:
        if line not in seen:
            problems.append(f"expected line not shown: {line!r}")
    for text in scenario.reject:
        for line in lines:
            if text in line:
                problems.append(f"line shown that must not be: {line!r}")
    if scenario.done_when is not None and not reached(scenario, lines):
        problems.append(f"the boot never reached {scenario.done_when!r}"
                        + (f" within {scenario.timeout:.0f} s" if timed_out else ""))
    return problems
