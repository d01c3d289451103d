#!/usr/bin/python3
"""A stand-in desktop notification service for the completion notification
tests: owns org.freedesktop.Notifications on the session bus the test
started, answers Notify with an id, and writes each call's arguments to the
record file as one JSON line. Ends after --seconds at the latest.

    NotificationService.py --record FILE --ready FILE --seconds N
"""

import argparse
import json

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"app_name": str(app_name), "replaces_id": int(replaces_id),
                                  "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                                  "actions": [str(a) for a in actions], "expire_timeout": int(expire_timeout)},
                                 ensure_ascii=False) + "\n")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "tests", "1", "1.2")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--seconds", type=int, default=30)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    Service(bus, args.record)
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(args.seconds, loop.quit)
    with open(args.ready, "w") as out:
        out.write("ready\n")
    loop.run()
    del name


if __name__ == "__main__":
    main()
