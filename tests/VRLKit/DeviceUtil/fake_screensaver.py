#!/usr/bin/python3
"""A screen saver on the session bus for the display-sleep tests: Inhibit
hands out cookies from 4242 up, UnInhibit accepts any and gives back the
cookie's inhibition. The tests read how many inhibitions it holds through
STATE's Inhibitions. Prints READY once it owns its name."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"
STATE = "vrltest.ScreenSaverState"


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_cookie = 4242
        self.held = set()

    @dbus.service.method(NAME, in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        cookie = self.next_cookie
        self.next_cookie += 1
        self.held.add(cookie)
        return dbus.UInt32(cookie)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        self.held.discard(int(cookie))

    @dbus.service.method(STATE, in_signature="", out_signature="u")
    def Inhibitions(self):
        return dbus.UInt32(len(self.held))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    saver = ScreenSaver(bus)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name, saver


if __name__ == "__main__":
    sys.exit(main())
