// Desktop tools for a journey, in a directory put first on the app's PATH.
// Each records its call (the tool's name and arguments on one line of
// calls.log) so that a journey can assert what the app did outside its
// window. The desktop's proxy tools then run the real ones, against the
// journey's profile; the privileged tools stand in for what a user's system
// does for an authorised caller.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const recordLine = (log) => `printf '%s %s\\n' "$(basename "$0")" "$*" >> '${log}'`;

function writeTool(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`);
  fs.chmodSync(file, 0o755);
}

export class StubTools {
  // Makes the directory and puts it first on the app's PATH.
  constructor(desktop) {
    this.dir = path.join(desktop.dir, 'stubs');
    this.bin = path.join(this.dir, 'bin');
    this.log = path.join(this.dir, 'calls.log');
    fs.mkdirSync(this.bin, { recursive: true });
    fs.writeFileSync(this.log, '');
    desktop.extraEnv.PATH = `${this.bin}:${process.env.PATH}`;
    this.desktop = desktop;
  }

  // gsettings with its keyfile backend in the profile, and the KDE tools:
  // the real tools behind recording wrappers.
  desktopProxyTools() {
    for (const tool of ['gsettings', 'kreadconfig5', 'kwriteconfig5'])
      writeTool(this.bin, tool, `${recordLine(this.log)}\nexec /usr/bin/${tool} "$@"`);
    Object.assign(this.desktop.extraEnv, { GSETTINGS_BACKEND: 'keyfile', XDG_CURRENT_DESKTOP: 'GNOME' });
  }

  // pkexec as it answers an authorised caller: the installed helper's path
  // is mapped to the helper beside the journey's app, run as root (the suite
  // runs as root). The active interface eth0 with its DNS servers, as `ip`
  // and `nmcli` report them; the helper's own DNS tools only record.
  tunTools(helper) {
    const run = path.join(this.dir, 'run');
    const tools = path.join(this.dir, 'tools');
    fs.mkdirSync(run, { recursive: true, mode: 0o700 });
    fs.mkdirSync(tools, { recursive: true });
    for (const d of [this.dir, tools]) fs.chmodSync(d, 0o755);
    this.pkexec(helper);
    writeTool(this.bin, 'ip', 'echo "1.1.1.1 via 10.0.0.1 dev eth0 src 10.0.0.2 uid 0"');
    writeTool(this.bin, 'nmcli', "printf 'IP4.DNS[1]:192.168.1.1\\nIP4.DNS[2]:8.8.8.8\\n'");
    for (const tool of ['resolvectl', 'nmcli']) writeTool(tools, tool, recordLine(this.log));
    Object.assign(this.desktop.extraEnv, { VARNOX_HELPER_TOOL_DIR: tools, VARNOX_HELPER_RUNTIME_DIR: run });
  }

  // pkexec for an authorised caller: runs its command (as root: the suite
  // runs as root), the installed helper's path mapped to `helper`.
  pkexec(helper = null) {
    const lines = [recordLine(this.log)];
    if (helper)
      lines.push(
        'if [ "$1" = /usr/lib/Varnox/varnox-tun-helper ]; then shift; PKEXEC_UID=$(id -u); export PKEXEC_UID;',
        `  exec '${helper}' "$@"; fi`,
      );
    lines.push('exec "$@"');
    writeTool(this.bin, 'pkexec', lines.join('\n'));
  }

  // dpkg -i as it installs our package: unpacks it (with the real dpkg-deb)
  // and renames its executable over `executable`, as dpkg replaces files.
  // Version comparisons go to the real dpkg.
  dpkg(executable) {
    writeTool(
      this.bin,
      'dpkg',
      [
        recordLine(this.log),
        '[ "$1" = --compare-versions ] && exec /usr/bin/dpkg "$@"',
        '[ "$1" = -i ] && [ -f "$2" ] || exit 2',
        `root=$(mktemp -d '${this.dir}/unpack.XXXXXX') || exit 1`,
        'dpkg-deb -x "$2" "$root" || exit 1',
        `cp "$root/usr/lib/Varnox/varnox" '${executable}.dpkg-new' && chmod 755 '${executable}.dpkg-new' && mv -f '${executable}.dpkg-new' '${executable}'`,
      ].join('\n'),
    );
  }

  // A tool that records its call and runs `body` (sh).
  tool(name, body = '') {
    writeTool(this.bin, name, `${recordLine(this.log)}\n${body}`);
  }

  // The recorded calls, one string per call ("gsettings set org.gnome...").
  calls() {
    return fs.readFileSync(this.log, 'utf8').split('\n').filter(Boolean);
  }
}

// One desktop setting read with the real gsettings from the profile's keyfile.
export function gnomeSetting(desktop, schema, key) {
  return execFileSync('gsettings', ['get', schema, key], {
    env: { PATH: process.env.PATH, XDG_CONFIG_HOME: path.join(desktop.home, '.config'), GSETTINGS_BACKEND: 'keyfile' },
  })
    .toString()
    .trim();
}
