// Small X11 operations the driver cannot do: the native window list, and taking the input focus
// away from every window (the display's own focus), so a test can see a window take it back.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** Top-level windows as {title, width, height}. */
export async function windows(env) {
  const { stdout } = await run('xwininfo', ['-root', '-children'], { env });
  const out = [];
  for (const m of stdout.matchAll(/0x[0-9a-f]+ "([^"]*)":.*?\s(\d+)x(\d+)[+-]/g)) {
    out.push({ title: m[1], width: Number(m[2]), height: Number(m[3]) });
  }
  return out;
}

const dropFocus = `
import ctypes
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
if not d.value:
    raise SystemExit('no display')
# Focus to None: no window has the keyboard until one is given it again.
x.XSetInputFocus(d, ctypes.c_ulong(0), 1, ctypes.c_ulong(0))
x.XSync(d, 0)
x.XCloseDisplay(d)
`;

export async function dropInputFocus(env) {
  await run('python3', ['-c', dropFocus], { env });
}
