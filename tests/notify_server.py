#!/usr/bin/python3
# A notification server for the tests: owns org.freedesktop.Notifications on
# the bus at ADDRESS and records every Notify call in CALLS, one line each:
# its time (CLOCK_MONOTONIC, seconds), application name, summary, body,
# urgency and timeout, separated by tabs, with backslash, tab and newline
# escaped as \\, \t and \n. "answer" replies as a desktop's server does;
# "mute" never replies. It writes "ready" to READY once it owns the name.
# usage: notify_server.py ADDRESS CALLS READY answer|mute
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, calls, ready, mode = sys.argv[1:5]
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)


def escaped(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


class Server(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 0
        self.unanswered = []

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "fail"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, fail):
        fields = [str(time.monotonic()), app_name, summary, body, str(int(hints.get("urgency", -1))),
                  str(int(expire_timeout))]
        with open(calls, "a") as out:
            out.write("\t".join(escaped(str(field)) for field in fields) + "\n")
        if mode == "answer":
            self.next_id += 1
            reply(dbus.UInt32(self.next_id))
        else:
            self.unanswered.append(reply)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]


server = Server()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
with open(ready, "w") as out:
    out.write("ready\n")
GLib.MainLoop().run()
