"""What the daemon prints and reads, as its callers check it: the one place for these.

Each console line is matched whole, without its newline. A new setting goes into SETTINGS.
"""

import re

# Every setting the daemon reads: /corvelline/user-meta/tazu.<name>.
SETTINGS = ("ping-interval", "disabled")
SETTINGS_DIR = "/corvelline/user-meta"
SETTING_PREFIX = "tazu."

# "Vigilor started. Timeout is 30 seconds. Pinging every 15 seconds." Both figures are signed:
# the driver may report any int.
STARTED = re.compile(r"Vigilor started\. Timeout is (-?\d+) seconds\. Pinging every (-?\d+) seconds\.")
DEBUG_MODE = re.compile(r"Debug mode if set to (true|false)\.")
# "Watchdog pinged at 2026-12-15T03:18:29Z.": UTC, whole seconds.
PING = re.compile(r"Watchdog pinged at (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z\.")
DISABLED = "Vigilor disabled."
DISABLED_LINE = re.compile(re.escape(DISABLED))
# On standard error, then exit status 1.
OPEN_FAILED = re.compile(r"Failed to open watchdog device: open /dev/watchdog: (.+)")
OPEN_FAILURE_REASONS = {
    "ENOENT": "no such file or directory",
    "EACCES": "permission denied",
    "EBUSY": "device or resource busy",
}


# On standard error, once when keep-alives start failing; the loop goes on at its pace.
PING_FAILED = re.compile(r"Failed to ping watchdog: (.+)")
# On standard error when the pause between cycles fails, then exit status 1.
PAUSE_FAILED = re.compile(r"Failed to pause between keep-alives: (.+)")


# On standard error when no settings read has finished for the bound; no keep-alives from then
# on, until one does.
SETTINGS_UNREADABLE = re.compile(r"Settings unreadable for (\d+) seconds: no more keep-alives\.")


# On standard error when a helper process is found gone: ended (killed, say), stopped, or (a
# spawner) not answering. A new one is started in its place, or where none can be, the line
# says what the daemon does instead.
CONSOLE, READER, SPAWNER = "Console process", "Settings reader", "Spawner"
INSTEAD = {CONSOLE: "writing lines directly", READER: "reading the settings directly",
           SPAWNER: "starting one later"}
HELPER_GONE = re.compile(r"(Console process|Settings reader|Spawner) (ended|stopped|not answering); "
                         r"(starting a new one|" + "|".join(INSTEAD.values()) + r")\.")


def helper_gone(helper, how, replaced=True):
    """The standard-error line when `helper` (CONSOLE, READER or SPAWNER) was found `how` ("ended",
    "stopped" or "not answering"), and is replaced or (replaced=False) not."""
    return f"{helper} {how}; {'starting a new one' if replaced else INSTEAD[helper]}."


def settings_unreadable(seconds):
    """The standard-error line when keep-alives stop for want of a finished settings read."""
    return f"Settings unreadable for {seconds} seconds: no more keep-alives."


def ping_failed(reason):
    """The standard-error line when keep-alives start failing, with the lower-case reason."""
    return f"Failed to ping watchdog: {reason}"


def pause_failed(reason):
    """The standard-error line when the pause fails, with the lower-case reason."""
    return f"Failed to pause between keep-alives: {reason}"


def started(timeout, interval):
    """The first start-up line for a driver timeout and the interval in force at start."""
    return f"Vigilor started. Timeout is {timeout} seconds. Pinging every {interval} seconds."


def debug_mode(on):
    """The second start-up line: whether DEBUG=true logs every keep-alive."""
    return f"Debug mode if set to {'true' if on else 'false'}."


def open_failed(errno_name):
    """The standard-error line when opening the device fails with errno_name (ENOENT, ...)."""
    return f"Failed to open watchdog device: open /dev/watchdog: {OPEN_FAILURE_REASONS[errno_name]}"


def is_ping(line):
    """True when line (without its newline) is a keep-alive line."""
    return PING.fullmatch(line) is not None
