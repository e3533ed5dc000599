#!/usr/bin/env python3
"""Boots a guest under QEMU and runs one scenario in it, with rfemu on this
machine as the reader behind an emulated FTDI adapter.

Usage: vm.py IMAGE RFEMU SCENARIO [FILES]
IMAGE is a folder made by image.sh (vmlinuz, initrd.gz: a busybox guest) or
by wineimage.sh (vmlinuz, initrd, disk.img: a Debian system, booted with
disk.img as a snapshot, so that it is never changed, except by the scenario
"prepare"). FILES, a folder, is the guest's second disk. RFEMU "-": no
adapter.

The guest's console is this program's standard output. Lines that start with
"@@ " are steps for the host:
  unplug                          device_del of the adapter
  unplug-when-reader-logged TEXT  the same, once the reader has logged TEXT
  replug [RFEMU OPTION...]        a new reader with these options, and
                                  device_add of the adapter with the same serial
  replug-as SERIAL [RFEMU OPTION...]  the same, with another serial
  reader-logged TEXT              the reader must have logged TEXT
  usb-unplug NAME                 device_del of the USB NFC reader NAME
  usb-unplug-when-logged NAME TEXT  the same, once that reader has logged TEXT
  usb-replug NAME [RFEMU OPTION...]  a new USB NFC reader NAME of the same kind
                                  with these options, and its device_add
  usb-logged NAME TEXT            that reader must have logged TEXT
  usb-not-logged NAME TEXT        that reader must not have logged TEXT so far
  ok: ... / fail: ...             a check in the guest
  exit N                          the scenario's exit status
A scenario's own lines "#@usb NAME KIND [RFEMU OPTION...]" plug in, from the
start, a USB NFC reader: rfemu --usb=KIND (acr122 or pn533) on a Unix socket,
behind QEMU's usb-redir on the same xHCI controller, each in a port of its
own (the first in port 2, the next in 3, ...; the adapter takes port 1), to
which usb-replug plugs it again; a line "#@serial none" leaves the
USB-serial adapter out.
Exits 0 when the scenario exits 0 and every step worked; 1 otherwise, also
when QEMU cannot run here (the test fails, it does not skip)."""
import json, os, select, shlex, shutil, socket, subprocess, sys, tempfile, threading, time

SERIAL = "A1B2C3"
STEP_DEADLINE = 120      # a whole run on a slow, loaded emulated machine takes
                         # a fraction of these


class Reader:
    """One rfemu on a pseudo-terminal (or, with --usb, on a Unix socket: its
    path is then self.pty), its log read as it comes."""
    def __init__(self, rfemu, options, name="reader"):
        self.proc = subprocess.Popen([rfemu, *options], stdout=subprocess.PIPE, text=True)
        self.pty = self.proc.stdout.readline().strip()
        self.name = name
        if not self.pty.startswith("/"):
            raise RuntimeError("rfemu did not start")
        self.log = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            print(f"  {self.name}:", line.rstrip(), flush=True)
            with self.cond:
                self.log.append(line.rstrip())
                self.cond.notify_all()

    def wait_logged(self, text, deadline=STEP_DEADLINE):
        with self.cond:
            return self.cond.wait_for(lambda: any(text in l for l in self.log), deadline)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Qmp:
    def __init__(self, path, qemu):
        self.sock = socket.socket(socket.AF_UNIX)
        end = time.monotonic() + STEP_DEADLINE
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > end or qemu.poll() is not None:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.events = []
        self._next()                                   # the greeting
        self.call("qmp_capabilities")

    def _next(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("QMP closed")
        return json.loads(line)

    def call(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = self._next()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise RuntimeError(f"{command}: {reply['error']}")
            else:
                return reply.get("return")

    def wait_event(self, name, device):
        self.sock.settimeout(STEP_DEADLINE)
        while True:
            for e in self.events:
                if e["event"] == name and e.get("data", {}).get("device") == device:
                    self.events.remove(e)
                    return
            self.events.append(self._next())


def qemu_command(image, scenario, files, tmp):
    """The machine: its kernel, its disks, and the xHCI controller, with eight
    USB 2 ports (the adapter and up to seven USB NFC readers; QEMU's default
    of four leaves room for three)."""
    common = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-display", "none",
              "-monitor", "none", "-serial", "stdio", "-no-reboot", "-device", "qemu-xhci,id=xhci,p2=8"]
    disk = os.path.join(image, "disk.img")
    if not os.path.exists(disk):
        return common + ["-m", "512", "-smp", "1", "-kernel", os.path.join(image, "vmlinuz"),
                         "-initrd", os.path.join(image, "initrd.gz"),
                         "-append", f"console=ttyS0 quiet panic=-1 rfvm.scenario={scenario}"]
    command = common + [
        "-m", "1536", "-smp", "2", "-kernel", os.path.join(image, "vmlinuz"),
        "-initrd", os.path.join(image, "initrd"),
        "-append", f"root=/dev/vda rw init=/rfvm/init console=ttyS0 quiet panic=-1 rfvm.scenario={scenario}",
        "-drive", f"file={disk},if=virtio,format=raw,snapshot={'off' if scenario == 'prepare' else 'on'}"]
    if files:
        files_img = os.path.join(tmp, "files.img")
        subprocess.run(["mkfs.ext4", "-q", "-d", files, files_img, "256M"], check=True)
        command += ["-drive", f"file={files_img},if=virtio,format=raw,readonly=on"]
    return command


def usb_readers(scenario):
    """The scenario's "#@usb NAME KIND OPTION..." lines, and whether it
    wants the USB-serial adapter."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest", f"{scenario}.sh")
    readers, serial = [], True
    if os.path.exists(script):
        with open(script) as f:
            for line in f:
                if line.startswith("#@usb "):
                    name, kind, *options = shlex.split(line[len("#@usb "):])
                    readers.append((name, kind, options))
                serial = serial and line.strip() != "#@serial none"
    return readers, serial


def main():
    image, rfemu, scenario = sys.argv[1:4]
    files = sys.argv[4] if len(sys.argv) > 4 else None
    deadline = 1800 if os.path.exists(os.path.join(image, "disk.img")) else 600
    tmp = tempfile.mkdtemp(prefix="rfvm-")
    qmp_path = os.path.join(tmp, "qmp")
    failures, status = [], None
    reader = qemu = None
    usb = {}            # name: [kind, Reader, plugs]
    usb_ports = {}      # name: its xHCI port, the same at every plug
    try:
        command = qemu_command(image, scenario, files, tmp)
        command += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
        readers, serial = usb_readers(scenario)
        if rfemu != "-" and serial:
            reader = Reader(rfemu, [])
            command += ["-chardev", f"serial,id=line0,path={reader.pty}",
                        "-device", f"usb-serial,id=adapter,bus=xhci.0,chardev=line0,serial={SERIAL}"]
        for i, (name, kind, options) in enumerate(readers):
            usb[name] = [kind, Reader(rfemu, [f"--usb={kind}", *options], name), 0]
            usb_ports[name] = str(i + 2)
            command += ["-chardev", f"socket,id={name}0,path={usb[name][1].pty}",
                        "-device", f"usb-redir,id={name},bus=xhci.0,port={usb_ports[name]},chardev={name}0"]
        plugs = 0
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        qmp = Qmp(qmp_path, qemu)

        def unplug():
            qmp.call("device_del", id="adapter")
            qmp.wait_event("DEVICE_DELETED", "adapter")
            qmp.call("chardev-remove", id=f"line{plugs}")

        def usb_unplug(name):      # usb-redir takes its chardev with it
            qmp.call("device_del", id=name)
            qmp.wait_event("DEVICE_DELETED", name)

        end = time.monotonic() + deadline
        pending = b""
        while status is None:
            left = end - time.monotonic()
            if left <= 0:
                failures.append(f"no end of the scenario within {deadline} s")
                break
            if not select.select([qemu.stdout], [], [], left)[0]:
                continue
            chunk = os.read(qemu.stdout.fileno(), 4096)
            if not chunk:
                failures.append(f"QEMU ended (status {qemu.wait()}) before the scenario did")
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
                print(line, flush=True)
                at = line.find("@@ ")       # after bytes the library's probe wrote on the console
                if at < 0:
                    continue
                step, _, rest = line[at + 3:].partition(" ")
                if step == "unplug":
                    unplug()
                elif step == "unplug-when-reader-logged":
                    if not reader.wait_logged(rest):
                        failures.append(f"the reader never logged '{rest}'")
                    unplug()
                elif step in ("replug", "replug-as"):
                    options = shlex.split(rest)
                    serial = options.pop(0) if step == "replug-as" else SERIAL
                    reader.stop()
                    reader = Reader(rfemu, options)
                    plugs += 1
                    qmp.call("chardev-add", id=f"line{plugs}",
                             backend={"type": "serial", "data": {"device": reader.pty}})
                    qmp.call("device_add", driver="usb-serial", id="adapter", bus="xhci.0",
                             chardev=f"line{plugs}", serial=serial)
                elif step in ("usb-unplug", "usb-unplug-when-logged", "usb-replug", "usb-logged", "usb-not-logged"):
                    name, *words = shlex.split(rest)
                    if name not in usb:
                        failures.append(f"no USB reader {name}")
                    elif step == "usb-unplug":
                        usb_unplug(name)
                    elif step == "usb-unplug-when-logged":
                        if not usb[name][1].wait_logged(" ".join(words)):
                            failures.append(f"{name} never logged '{' '.join(words)}'")
                        usb_unplug(name)
                    elif step == "usb-not-logged":
                        text = " ".join(words)
                        with usb[name][1].cond:
                            if any(text in l for l in usb[name][1].log):
                                failures.append(f"{name} logged '{text}'")
                    elif step == "usb-logged":
                        if not usb[name][1].wait_logged(" ".join(words), 30):
                            failures.append(f"{name} did not log '{' '.join(words)}'")
                    else:
                        kind, old, plugged = usb[name]
                        old.stop()
                        usb[name] = [kind, Reader(rfemu, [f"--usb={kind}", *words], name), plugged + 1]
                        chardev = f"{name}{plugged + 1}"
                        qmp.call("chardev-add", id=chardev,
                                 backend={"type": "socket", "data": {
                                     "addr": {"type": "unix", "data": {"path": usb[name][1].pty}},
                                     "server": False}})
                        qmp.call("device_add", driver="usb-redir", id=name, bus="xhci.0",
                                 port=usb_ports[name], chardev=chardev)
                elif step == "reader-logged":
                    if not reader.wait_logged(rest, 30):
                        failures.append(f"the reader did not log '{rest}'")
                elif step == "fail:":
                    failures.append(rest)
                elif step == "exit":
                    status = int(rest)
    except (OSError, RuntimeError, ValueError) as e:
        failures.append(f"harness: {e}")
    finally:
        if qemu:
            try:
                qemu.wait(60 if status is not None else 0)   # a guest that finished powers off
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
            rest = qemu.stdout.read()
            if rest:
                print(rest.decode(errors="replace"), flush=True)   # such as why QEMU could not start
        if reader:
            reader.stop()
        for _, r, _ in usb.values():
            r.stop()
        shutil.rmtree(tmp)
    if status not in (0, None) and not failures:
        failures.append(f"the scenario exited with status {status}")
    if status is None and not failures:
        failures.append("the scenario did not finish")
    for f in failures:
        print(f"FAIL: {f}")
    print(f"{scenario}: {'FAIL' if failures else 'PASS'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
