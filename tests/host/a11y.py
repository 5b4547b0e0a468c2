#!/usr/bin/python3
"""What a person sees in the window, read from its accessibility tree on the session's AT-SPI bus.

The host tests act only with xdotool keys and clicks; this reads where things are and what they say.
  a11y.py find [--timeout S] [--gone] ROLE NAME   centre "x y" of the first visible match (NAME is a regex;
                                                  a nameless node matches by its text); "up" or "down" and
                                                  exit 2 when the matches are all scrolled out of view
  a11y.py text [--timeout S] [--gone] PATTERN     waits until some name or text in the window matches
  a11y.py read [--timeout S] ROLE NAME   the whole name and text of the first match, shown or not
  a11y.py dump                                    the tree, one node a line
ROLE is an AT-SPI role name ("push button", "entry", "heading"...) or "*" for any.
"""
import re
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

APP_NAME = 'dev.quorbench.ide'
MAX_DEPTH = 80


def windows():
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        app = desk.get_child_at_index(i)
        if app is not None and app.get_name() == APP_NAME:
            for j in range(app.get_child_count()):
                win = app.get_child_at_index(j)
                if win is not None:
                    yield win


def text_of(node):
    try:
        if 'Text' in node.get_interfaces():
            return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ''
    except Exception:
        pass
    return ''


CLIPPING_ROLES = ('frame', 'dialog', 'scroll pane', 'document web')


def nodes():
    """Every node of the window with its role, name, screen box and the part of the screen its clipping
    ancestors (window, dialogs, scroll panes) leave visible, depth first."""
    stack = [(w, 0, None) for w in reversed(list(windows()))]
    while stack:
        node, depth, clip = stack.pop()
        try:
            role, name = node.get_role_name(), node.get_name() or ''
            e = node.get_extents(Atspi.CoordType.SCREEN)
            count = node.get_child_count()
        except Exception:
            continue  # gone while we looked
        box = (e.x, e.y, e.x + e.width, e.y + e.height)
        yield node, depth, role, name, box, clip
        if role in CLIPPING_ROLES and e.width > 0 and e.height > 0:
            clip = box if clip is None else (max(clip[0], box[0]), max(clip[1], box[1]), min(clip[2], box[2]), min(clip[3], box[3]))
        if depth < MAX_DEPTH:
            stack.extend((node.get_child_at_index(i), depth + 1, clip) for i in reversed(range(count)))


def centre(box):
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def visible(box, clip):
    """Its centre is on the screen and inside what its ancestors show."""
    x, y = centre(box)
    if box[2] <= box[0] or box[3] <= box[1] or x < 0 or y < 0:
        return False
    return clip is None or (clip[0] <= x < clip[2] and clip[1] <= y < clip[3])


def find(role, pattern):
    """The first shown node of that role whose name matches (a nameless one by its own text), or 'up' or
    'down' when only nodes scrolled out of view match: the way to scroll."""
    rx = re.compile(pattern)
    hidden = None
    for node, _, r, name, box, clip in nodes():
        if (role == '*' or r == role) and box[2] > box[0] and rx.search(name or text_of(node)):
            if visible(box, clip):
                return box
            if box[0] > -(1 << 30) and clip is not None:  # laid out, only scrolled away
                hidden = 'up' if centre(box)[1] < clip[1] else 'down'
    return hidden


def has_text(pattern):
    rx = re.compile(pattern)
    return any(rx.search(name) or rx.search(text_of(node)) for node, _, _, name, _, _ in nodes())


def wait(check, timeout, gone):
    end = time.monotonic() + timeout
    while True:
        try:
            found = check()
        except Exception:
            found = None  # the tree changed under us; look again
        if bool(found) != gone:
            return True, found
        if time.monotonic() > end:
            return False, found
        time.sleep(0.25)


def main(argv):
    timeout, gone = 0.0, False
    cmd, args = argv[0], argv[1:]
    while args and args[0].startswith('--'):
        if args[0] == '--timeout':
            timeout, args = float(args[1]), args[2:]
        elif args[0] == '--gone':
            gone, args = True, args[1:]
        else:
            raise SystemExit(f'unknown option {args[0]}')
    if cmd == 'dump':
        for node, depth, role, name, box, clip in nodes():
            shown = '' if visible(box, clip) else ' (hidden)'
            print(f"{'  ' * depth}{role} [{name}] {box[0]},{box[1]} {box[2] - box[0]}x{box[3] - box[1]}{shown} {text_of(node)!r}")
        return 0
    if cmd == 'find':
        if gone:
            ok, _ = wait(lambda: isinstance(find(args[0], args[1]), tuple), timeout, True)
            return 0 if ok else 1
        ok, box = wait(lambda: find(args[0], args[1]), timeout, False)
        if isinstance(box, str):
            print(box)
            return 2
        if ok:
            print(*centre(box))
        return 0 if ok else 1
    if cmd == 'read':
        rx = re.compile(args[1])
        def first():
            for node, _, r, name, _, _ in nodes():
                if (args[0] == '*' or r == args[0]) and rx.search(name):
                    return f'{name}\n{text_of(node)}'
            return None
        ok, found = wait(first, timeout, False)
        if ok:
            print(found)
        return 0 if ok else 1
    if cmd == 'text':
        ok, _ = wait(lambda: has_text(args[0]), timeout, gone)
        return 0 if ok else 1
    raise SystemExit(f'unknown command {cmd}')


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
