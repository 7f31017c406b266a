"""A desktop panel as window managers announce it, for tests that run on a
bare Xvfb: the root window says a window manager supports _NET_WORKAREA and
gives the work area the panels leave. The Python side of work_area.h."""

import ctypes
import ctypes.util

_X11 = ctypes.CDLL(ctypes.util.find_library("X11"))
_X11.XOpenDisplay.restype = ctypes.c_void_p
_X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X11.XDefaultRootWindow.restype = ctypes.c_ulong
_X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_X11.XInternAtom.restype = ctypes.c_ulong
_X11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_X11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_X11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X11.XCloseDisplay.argtypes = [ctypes.c_void_p]

_XA_ATOM = 4
_XA_CARDINAL = 6
_XA_WINDOW = 33
_PROP_MODE_REPLACE = 0


def announce_work_area(x, y, width, height):
    """Announces the work area on $DISPLAY; raises when the display cannot be
    opened."""
    display = _X11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("the X display cannot be opened")
    try:
        root = _X11.XDefaultRootWindow(display)
        check = _X11.XInternAtom(display, b"_NET_SUPPORTING_WM_CHECK", 0)
        supported = _X11.XInternAtom(display, b"_NET_SUPPORTED", 0)
        workarea = _X11.XInternAtom(display, b"_NET_WORKAREA", 0)

        def change(prop, kind, values):
            # Format 32 properties travel as C longs.
            data = (ctypes.c_long * len(values))(*values)
            _X11.XChangeProperty(display, root, prop, kind, 32, _PROP_MODE_REPLACE, data, len(values))

        # GDK trusts _NET_SUPPORTED only while the check window names itself.
        change(check, _XA_WINDOW, [root])
        change(supported, _XA_ATOM, [workarea])
        change(workarea, _XA_CARDINAL, [x, y, width, height])
        # Sent and seen by the server before the connection goes.
        _X11.XSync(display, 0)
    finally:
        _X11.XCloseDisplay(display)
