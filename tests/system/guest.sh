# The guest half of the system tests: run by vmtest.service (as root, systemd as PID 1), or
# in the sysvinit image (the sysv-* scenarios) by an inittab entry, with the scenario's
# name; /host is the host's share with the inputs. Everything printed goes to the serial
# console, where the host times each line: "vm: STEP" marks a step,
# "fact: NAME=VALUE" reports a value for the host to check, "journal: LINE" is the
# daemon's journal (in "pressure", the daemon's own lines come unprefixed instead). The
# host's half, with the expectations, is test_system.py.
set -euo pipefail
scenario=$1
export SYSTEMD_COLORS=0 SYSTEMD_PAGER=

step() { echo "vm: $*"; }
fact() { echo "fact: $1=$2"; }
ran() { "$@" >/dev/null 2>&1 && echo runs || echo refused; }

# softdog with a 5 s timeout unless told. soft_noboot=1 only logs when it fires, so one boot
# can watch it fire more than once; 0 is the real thing: the machine resets and QEMU exits.
softdog() {  # NOBOOT [TIMEOUT]
  modprobe softdog soft_margin="${2:-5}" soft_noboot="$1"
}

# The daemon's journal on the console as it is written; debug mode logs every keep-alive.
follow_journal() {  # journalctl match...
  journalctl --follow --lines=0 --output=cat "$@" | sed -u 's/^/journal: /' &
}
debug_mode() {
  mkdir -p /etc/systemd/system/vigilor.service.d
  printf '[Service]\nEnvironment=DEBUG=true\n' >/etc/systemd/system/vigilor.service.d/debug.conf
}

# The daemon's pid, 0 when none runs: the unit's main process, or without systemd the
# pid file of the init script (and of its inittab "run").
main_pid() {
  if [[ -d /run/systemd/system ]]; then
    systemctl show --property=MainPID --value vigilor.service
    return
  fi
  local pid
  pid=$(cat /run/vigilor.pid 2>/dev/null || true)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; else echo 0; fi
}
# Waits until the unit runs a main process other than $1, 10 s at most; prints its pid.
new_main_pid() {
  local pid
  for _ in $(seq 100); do
    pid=$(main_pid)
    if [[ $pid != 0 && $pid != "$1" ]]; then echo "$pid"; return; fi
    sleep 0.1
  done
  echo 0
}

# Kills the daemon three times, each time once its successor runs; the last one's pid in
# $pid. PAUSE: seconds after each restart, until the new instance's first keep-alive is out.
crash_three_times() {  # PAUSE
  pid=$(main_pid)
  for i in 1 2 3; do
    step "kill -9 $i"
    kill -9 "$pid"
    pid=$(new_main_pid "$pid")
    step "restarted $i"
    sleep "$1"
  done
  sleep 6
}

# Removes the package under a running daemon, whose pid it leaves in $pid, and reports
# whether that daemon still runs 15 s on.
remove_vigilor() {
  pid=$(main_pid)
  step "remove"
  dpkg --remove vigilor >/dev/null
  step "removed"
  fact removed "$(dpkg-query --show --showformat='${Status}' vigilor)"
  sleep 15
  fact still-running "$(kill -0 "$pid" && echo yes)"
}

install_vigilor() {  # DEB: vigilor.deb, or vigilor-upgrade.deb with a higher version
  step "install $1"
  dpkg --install "/host/$1" >/dev/null
  step "installed $1"
  fact "version-$1" "$(dpkg-query --show --showformat='${Version}' vigilor)"
}
# The first install, with the daemon's journal followed: the unit it leaves enabled and
# running, a moment later.
install_and_check() {
  follow_journal --unit=vigilor.service
  install_vigilor vigilor.deb
  sleep 3
  fact enabled "$(systemctl is-enabled vigilor.service)"
  fact active "$(systemctl is-active vigilor.service)"
}

# A process's scheduling and OOM score, from /proc, as the facts PREFIXsched and
# PREFIXoom_score_adj.
sched_and_oom() {  # PID [PREFIX]
  local stat
  read -ra stat <"/proc/$1/stat"  # comm is "(vigilor)": no blank in it
  fact "${2:-}sched" "policy=${stat[40]} priority=${stat[39]}"
  fact "${2:-}oom_score_adj" "$(cat "/proc/$1/oom_score_adj")"
}

# What the running daemon's process shows of the unit's promises, from /proc.
promises() {
  local pid=$1 status
  sched_and_oom "$pid"
  status=$(cat "/proc/$pid/status")
  for field in NoNewPrivs Seccomp CapInh CapPrm CapEff CapBnd CapAmb; do
    fact "$field" "$(sed -n "s/^$field:[[:space:]]*//p" <<<"$status")"
  done
  # The program that runs: ELF class (1: 32-bit, 2: 64-bit) and machine (40: ARM, 62: x86-64).
  fact exe "class=$(od -An -tu1 -j4 -N1 "/proc/$pid/exe" | xargs) machine=$(od -An -tu2 -j18 -N2 "/proc/$pid/exe" | xargs)"
  # Its memory locked (mlockall passed the filter and the unit's RLIMIT_MEMLOCK).
  [[ $(sed -n 's/^VmLck:[[:space:]]*\([0-9]*\) kB/\1/p' <<<"$status") -gt 0 ]] && fact memory-locked yes
  # No program it could write may run from its sandbox: a copy in its own /tmp (on armhf
  # with a 64-bit kernel, a 64-bit one, which the system call filter would not stop).
  local program=/bin/true
  [[ -e /host/busybox-arm64 ]] && program=/host/busybox-arm64
  if cp "$program" "/proc/$pid/root/tmp/probe" 2>/dev/null; then
    fact tmp-program "$(ran nsenter --target "$pid" --mount /tmp/probe true)"
  else
    fact tmp-program unwritable  # a read-only /tmp: nothing there it could have written
  fi
  fact usr-program "$(ran nsenter --target "$pid" --mount /bin/true)"
  # Its own namespaces: mounts, network, IPC, host name.
  for ns in mnt net ipc uts; do
    [[ $(readlink "/proc/$pid/ns/$ns") != $(readlink "/proc/1/ns/$ns") ]] && fact "own-$ns" yes
  done
  # Its view of the file system: read-only, no homes, a /tmp of its own.
  touch "/proc/$pid/root/usr/probe" 2>/dev/null || fact usr-read-only yes
  touch "/proc/$pid/root/etc/probe" 2>/dev/null || fact etc-read-only yes
  fact home-mode "$(stat -c %a "/proc/$pid/root/home")"
  # DevicePolicy= and IPAddressDeny= are BPF programs on the unit's cgroup: a process
  # moved into that cgroup may open no device but the watchdog and the pseudo devices
  # (/dev/null, /dev/zero, ...): not the disk.
  local cgroup=/sys/fs/cgroup$(cut -d: -f3 "/proc/$pid/cgroup")
  if sh -c "echo \$\$ >$cgroup/cgroup.procs && exec head -c1 /dev/vda" >/dev/null 2>&1; then
    fact device-vda allowed
  else
    fact device-vda denied
  fi
  fact security "$(systemd-analyze security vigilor.service | sed -n 's/.*Overall exposure level for vigilor.service: //p')"
  # Sandboxing that systemd could not set up is logged, and skipped where it may be.
  fact sandbox-warnings "$(journalctl -b --output=cat | grep -ciE 'vigilor.*(not supported|unsupported|skipping|failed to set up|namespac|seccomp|bpf)' || true)"
}

# What a process has paged in from the disk (major faults), locked and resident, from /proc.
memory_facts() {  # WHEN PID
  local stat
  read -ra stat <"/proc/$2/stat"
  fact "majflt-$1" "${stat[11]}"
  fact "VmLck-$1" "$(sed -n 's/^VmLck:[[:space:]]*//p' "/proc/$2/status")"
  fact "VmRSS-$1" "$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$2/status")"
}

# The kernel's own record of when a process was woken, when it ran and how long its system
# calls took (tracefs, in kernel memory: nothing that the load can stall), read afterwards by
# trace_facts. A late keep-alive then tells whose wait it was: the daemon's, in a call, or
# the kernel's, which had woken it and not yet let it run.
trace_process() {  # PID
  local t=/sys/kernel/tracing
  # Only a figure: a kernel without it leaves the scenario as it was.
  [[ -e $t/trace ]] || mount -t tracefs tracefs "$t" 2>/dev/null || return 0
  {
    echo 4096 >"$t/buffer_size_kb" &&
      echo "common_pid == $1" >"$t/events/raw_syscalls/filter" &&
      echo "pid == $1" >"$t/events/sched/sched_wakeup/filter" &&
      echo "next_pid == $1" >"$t/events/sched/sched_switch/filter" &&
      echo 1 >"$t/events/raw_syscalls/enable" &&
      echo 1 >"$t/events/sched/sched_wakeup/enable" &&
      echo 1 >"$t/events/sched/sched_switch/enable" &&
      echo 1 >"$t/tracing_on"
  } 2>/dev/null || true
}

# From trace_process's record: the longest time from a wake-up to running (and what ran
# meanwhile), the longest pause (clock_nanosleep: one far over the interval with a prompt
# run after it is a timer that fired late, the whole machine held up, by the host, say), and
# the longest system call but the pause and the bounded waits (poll); x86-64's numbers.
trace_facts() {
  local t=/sys/kernel/tracing
  if [[ ! -e $t/trace ]]; then
    fact wake-to-run-max "not traced"
    fact pause-max "not traced"
    fact syscall-max "not traced"
    return
  fi
  echo 0 >"$t/tracing_on"
  awk '
    match($0, / [0-9]+[.][0-9]+: /) { at = substr($0, RSTART + 1, RLENGTH - 3) + 0 }
    / sched_wakeup: / { woken = at; next }
    / sched_switch: / {
      if (woken && at - woken > wait) {
        wait = at - woken
        ran = match($0, /prev_comm=[^ ]*/) ? substr($0, RSTART + 10, RLENGTH - 10) : "?"
      }
      woken = 0; next
    }
    # A call made shows it running: a wake-up before it was no wait.
    / sys_enter: NR / { woken = 0; match($0, /NR [0-9]+/); nr = substr($0, RSTART + 3, RLENGTH - 3); entered = at; next }
    / sys_exit: NR / {
      woken = 0
      if (entered && nr == 230 && at - entered > pause) pause = at - entered
      if (entered && nr != 230 && nr != 7 && at - entered > call) { call = at - entered; which = nr }
      entered = 0
    }
    END {
      printf "fact: wake-to-run-max=%.3f s (%s ran)\n", wait, ran
      printf "fact: pause-max=%.3f s\n", pause
      printf "fact: syscall-max=%.3f s (NR %s)\n", call, which
    }' "$t/trace"
}

# The total time, in microseconds, in which every task that wanted to run waited for memory
# (the kernel's pressure stall information, "full").
memory_stall() {
  sed -n 's/^full .*total=\([0-9]*\).*/\1/p' /proc/pressure/memory
}

# A process's state letter from /proc (D: uninterruptible sleep); nothing when it is gone.
proc_state() {  # PID
  local stat
  read -ra stat <"/proc/$1/stat" 2>/dev/null && echo "${stat[2]}"
}

# The settings folder on storage that can hang, as a flash chip or its controller may: a
# read-only ext4 on a device-mapper linear target over a loop file. Suspended ("dmsetup
# suspend"), the target holds every read that misses the page cache until it is resumed.
hangable_settings() {
  local tree=/var/tmp/user-meta image=/var/tmp/user-meta.img loop
  modprobe loop
  modprobe dm-mod
  mkdir -p "$tree" /corvelline/user-meta
  printf 2 >"$tree/tazu.ping-interval"
  printf false >"$tree/tazu.disabled"
  mkfs.ext4 -q -d "$tree" "$image" 8M
  loop=$(losetup --find --show "$image")
  dmsetup create user-meta --table "0 $(blockdev --getsz "$loop") linear $loop 0"
  mount -o ro /dev/mapper/user-meta /corvelline/user-meta
}

# The child of PID in uninterruptible sleep (a settings reader stuck on storage), 10 s at
# most; nothing when none is.
hung_child() {  # PID
  local child
  for _ in $(seq 100); do
    for child in $(pgrep -P "$1"); do
      [[ $(proc_state "$child") == D ]] && { echo "$child"; return; }
    done
    sleep 0.1
  done
}

# The unit's state on the console at each change, for SECONDS.
watch_unit() {  # SECONDS
  local now last="" end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    now=$(systemctl show --property=ActiveState,SubState,MainPID,NRestarts vigilor.service | xargs)
    [[ $now == "$last" ]] || echo "unit: $now"
    last=$now
    sleep 0.2
  done
}

# A crash while the settings storage hangs (hangable_settings): its reader, stuck in
# uninterruptible sleep, outlives the killed daemon until the storage answers again.
crash_during_storage_hang() {
  local pid reader
  pid=$(main_pid)
  step "suspend the settings storage"
  dmsetup suspend --nolockfs user-meta
  # Nothing cached, so the reader's next look-up reaches the device.
  echo 3 >/proc/sys/vm/drop_caches
  reader=$(hung_child "$pid")
  fact hung-reader-state "$(proc_state "$reader")"
  step "kill -9 during the hang"
  kill -9 "$pid"
  watch_unit 15
  # The old reader (its state and parent) and the new daemon's, if one runs.
  fact leftover-reader "$(proc_state "$reader") $(ps -o ppid= -p "$reader" | xargs)"
  fact leftover-cgroup "$(cut -d: -f3 "/proc/$reader/cgroup")"
  pid=$(main_pid)
  [[ $pid == 0 ]] || fact new-reader-state "$(proc_state "$(hung_child "$pid")")"
  step "resume the settings storage"
  dmsetup resume user-meta
  watch_unit 10
  fact leftover-after-resume "$([[ -e /proc/$reader ]] && echo running || echo gone)"
  fact restarts-after-hang "$(systemctl show --property=NRestarts --value vigilor.service)"
  fact left-over-lines "$(journalctl --boot --unit=vigilor.service --output=cat |
    grep -c 'left-over process' || true)"
}

# Without systemd: the daemon's lines straight onto the console, every keep-alive too.
sysv_debug_mode() {
  printf 'DEBUG=true\nOUTPUT=/dev/console\n' >/etc/default/vigilor
}
# The init script's status as the fact NAME: its exit status and its line. Run as
# vigilor(8) tells, by its path: after a removal too.
sysv_status() {  # NAME
  local line status=0
  line=$(/etc/init.d/vigilor status 2>&1) || status=$?
  fact "$1" "$status $line"
}
# The inittab respawn entry that the init script's comment shows, before inittab's first
# "wait" entry (rc, sulogin) as vigilor(8) tells: init starts nothing listed after an entry
# it is waiting for.
sysv_add_entry() {
  local entry
  entry=$(sed -n 's/^#[[:space:]]*\(vg:.*respawn:.*\)$/\1/p' /etc/init.d/vigilor)
  fact inittab-entry "$entry"
  sed -i "/^si::sysinit:/a $entry" /etc/inittab
  telinit q
}
# vigilor(8)'s removal of the entry: init ends its processes, and the daemon goes on in an
# instance of the init script's own.
sysv_remove_entry() {
  sed -i '/\/etc\/init\.d\/vigilor run/d' /etc/inittab
  telinit q
}
# Whether PID is the entry's daemon: the child of init's child, the entry's "run".
entry_daemon() {  # PID
  local guard
  guard=$(ps -o ppid= -p "$1" | xargs)
  [[ $1 != 0 && -n $guard && $(ps -o ppid= -p "$guard" | xargs) == 1 &&
    $(ps -o args= -p "$guard") == *'/etc/init.d/vigilor run' ]] && echo yes || echo no
}
# The pids that sendsigs would spare, read as it reads them.
sendsigs_omitted() {
  local file
  for file in /run/sendsigs.omit.d/*; do
    [[ -f $file ]] && cat "$file"
  done | xargs
}

step "scenario $scenario"
# The kernel's machine, as every process sees it (a 32-bit one on a 64-bit kernel too).
fact kernel "$(uname -m)"
case $scenario in
package)
  softdog 1
  debug_mode
  install_and_check
  fact bootstatus "$(cat /sys/class/watchdog/watchdog0/bootstatus)"
  promises "$(main_pid)"
  step "promises checked"

  crash_three_times 1.5
  step "crashes done"

  install_vigilor vigilor-upgrade.deb
  fact upgraded-pid "$([[ $(main_pid) != "$pid" ]] && echo new || echo same)"
  sleep 7
  step "upgrade done"

  step "stop"
  systemctl stop vigilor.service
  sleep 8
  step "stop done"

  # In debug mode from here to the end: more than three timeouts.
  step "start"
  systemctl start vigilor.service
  sleep 3
  remove_vigilor
  step "end"
  ;;
compat)
  # The armhf package on a 64-bit kernel: only what depends on the kernel's arch. In debug
  # mode throughout; the promises are checked while the daemon feeds at the 100 ms floor
  # (an interval of 0), so every cycle's pause and clock read passes the unit's system call
  # filter through the compat layer ten times a second. Then crashes and a stop.
  softdog 1
  debug_mode
  meta=/corvelline/user-meta
  mkdir -p "$meta"
  install_and_check
  pid=$(main_pid)
  step "floor"
  printf 0 >"$meta/tazu.ping-interval"
  promises "$pid"
  sleep 5
  step "promises checked"
  rm "$meta/tazu.ping-interval"
  fact floor-pid "$([[ $(main_pid) == "$pid" ]] && echo same || echo new)"
  fact floor-restarts "$(systemctl show --property=NRestarts --value vigilor.service)"
  step "floor done"
  # What the unit's SystemCallArchitectures=native allows here: this kernel runs a 64-bit
  # program (arm64's busybox), and an armhf systemd's filter refuses none of its calls.
  fact arm64-program "$(ran /host/busybox-arm64 true)"
  fact arm64-program-native "$(ran systemd-run --quiet --wait \
    --property=SystemCallArchitectures=native /host/busybox-arm64 true)"
  fact armhf-program-native "$(ran systemd-run --quiet --wait \
    --property=SystemCallArchitectures=native /bin/true)"
  sleep 3

  crash_three_times 1.5
  step "crashes done"

  step "stop"
  systemctl stop vigilor.service
  sleep 8
  step "stop done"
  step "end"
  ;;
poweroff | reboot | hang | hang-reboot)
  softdog 0
  follow_journal --unit=vigilor.service --unit=slow-stop.service
  install_vigilor vigilor.deb
  # A service that takes three watchdog timeouts to stop; in "hang", one whose stop hangs
  # until systemd's stop timeout, and a hook of systemd-shutdown that hangs for good: the
  # last step before the kernel powers off or restarts.
  stop=15 timeout=60
  if [[ $scenario == hang* ]]; then
    stop=infinity timeout=10
    printf '#!/bin/sh\necho "<2>vm: shutdown hook hangs" >/dev/kmsg\nexec sleep infinity\n' \
      >/usr/lib/systemd/system-shutdown/hang
    chmod +x /usr/lib/systemd/system-shutdown/hang
  fi
  printf '[Service]\nExecStart=sleep infinity\nExecStop=sleep %s\nTimeoutStopSec=%s\n' \
    "$stop" "$timeout" >/etc/systemd/system/slow-stop.service
  if [[ $scenario == hang-reboot ]]; then
    # systemd's shutdown watchdog, shortened from its 10 min to be seen taking over.
    mkdir -p /etc/systemd/system.conf.d
    printf '[Manager]\nRebootWatchdogSec=20s\n' >/etc/systemd/system.conf.d/reboot-watchdog.conf
    systemctl daemon-reexec
  fi
  systemctl start slow-stop.service
  fact RebootWatchdogSec "$(systemctl show --property=RebootWatchdogUSec --value)"
  fact DefaultTimeoutStopSec "$(systemctl show --property=DefaultTimeoutStopUSec --value)"
  fact poweroff-job-timeout "$(systemctl show --property=JobTimeoutUSec --value poweroff.target)"
  sleep 3
  step "$scenario"
  case $scenario in hang) verb=poweroff ;; hang-reboot) verb=reboot ;; *) verb=$scenario ;; esac
  systemctl "$verb"
  sleep infinity
  ;;
coexistence)
  softdog 0
  # systemd feeds the watchdog itself.
  mkdir -p /etc/systemd/system.conf.d
  printf '[Manager]\nRuntimeWatchdogSec=10s\n' >/etc/systemd/system.conf.d/runtime-watchdog.conf
  systemctl daemon-reexec
  fact watchdog-state "$(cat /sys/class/watchdog/watchdog0/state)"
  follow_journal --unit=vigilor.service
  install_vigilor vigilor.deb
  for _ in $(seq 60); do
    systemctl is-failed --quiet vigilor.service && break
    sleep 1
  done
  step "failed"
  sleep 20
  # Still failed and never restarted, 20 s on.
  fact active "$(systemctl is-active vigilor.service || true)"
  fact exit-status "$(systemctl show --property=ExecMainStatus --value vigilor.service)"
  fact restarts "$(systemctl show --property=NRestarts --value vigilor.service)"
  # By the identifier from the stream's header: no unit lookup of a process long gone.
  fact busy-lines "$(journalctl --boot --identifier=vigilor --output=cat |
    grep -c 'device or resource busy' || true)"
  step "end"
  ;;
late-driver)
  # No watchdog driver until 30 s after the install: the udev rule's device unit starts
  # the daemon when softdog comes.
  debug_mode
  follow_journal --unit=vigilor.service
  install_vigilor vigilor.deb
  fact active-without-driver "$(systemctl is-active vigilor.service || true)"
  fact condition-without-driver "$(systemctl show --property=ConditionResult --value vigilor.service)"
  sleep 30
  step "modprobe softdog"
  softdog 1
  sleep 20
  fact active "$(systemctl is-active vigilor.service || true)"
  fact restarts "$(systemctl show --property=NRestarts --value vigilor.service)"
  step "fed"
  # Disabled, the unit is not started by the device's arrival (udev's remove and add events
  # replay one); enabled again, it is.
  systemctl disable --quiet vigilor.service
  systemctl stop vigilor.service
  for state in disabled enabled; do
    [[ $state == disabled ]] || systemctl enable --quiet vigilor.service
    udevadm trigger --action=remove /dev/watchdog
    udevadm settle
    udevadm trigger --action=add /dev/watchdog
    udevadm settle
    sleep 2
    fact "arrival-while-$state" "$(systemctl is-active vigilor.service || true)"
  done
  step "end"
  ;;
isolate)
  softdog 1
  debug_mode
  # For the crash during a storage hang at the end, which shares this boot.
  hangable_settings
  # The rescue and emergency shells (sulogin) take the console over, and with it this
  # script's channel to the host: here they only wait. Isolating their targets stops the
  # same units either way.
  for shell in rescue emergency; do
    mkdir -p "/etc/systemd/system/$shell.service.d"
    printf '[Service]\nExecStart=\nExecStart=sleep infinity\nStandardInput=null\nStandardOutput=null\n' \
      >"/etc/systemd/system/$shell.service.d/no-console.conf"
  done
  follow_journal --unit=vigilor.service
  install_vigilor vigilor.deb
  sleep 3
  pid=$(main_pid)
  for target in rescue emergency; do
    step "isolate $target.target"
    systemctl isolate "$target.target"
    fact "$target-target" "$(systemctl is-active "$target.target" || true)"
    fact "$target-multi-user" "$(systemctl is-active multi-user.target || true)"
    sleep 15
    fact "$target-pid" "$([[ $(main_pid) == "$pid" ]] && echo same || echo new)"
    step "leave $target.target"
    systemctl isolate multi-user.target
  done
  sleep 3
  crash_during_storage_hang
  step "end"
  ;;
container)
  softdog 1
  modprobe overlay
  meta=/corvelline/user-meta
  mkdir -p "$meta" /tmp/context
  cp /host/image/vigilor /tmp/context/
  step "build"
  podman build --network none --file /host/Containerfile --tag vigilor /tmp/context 2>&1 |
    sed 's/^/podman: /'
  step "built"
  follow_journal CONTAINER_NAME=always CONTAINER_NAME=plain CONTAINER_NAME=init
  run() {  # NAME [PODMAN RUN OPTION...]
    local name=$1
    shift
    step "run $name"
    podman run --detach --name "$name" --log-driver journald --device /dev/watchdog \
      --volume "$meta:$meta:ro" --network none --read-only --cap-drop ALL \
      --security-opt no-new-privileges --oom-score-adj -1000 --ulimit memlock=-1:-1 \
      --env DEBUG=true "$@" vigilor >/dev/null
  }
  container_pid() { podman inspect --format '{{.State.Pid}}' "$1"; }
  stop() {  # NAME: podman stop, timed
    local t0 t1
    step "podman stop $1"
    t0=$(date +%s%N)
    podman stop "$1" >/dev/null
    t1=$(date +%s%N)
    step "stopped $1"
    fact "stop-$1-ms" "$(((t1 - t0) / 1000000))"
  }

  run always --restart always
  sleep 5
  step "printf 1 > $meta/tazu.ping-interval"
  printf 1 >"$meta/tazu.ping-interval"
  sleep 5
  rm "$meta/tazu.ping-interval"
  step "back to the default interval"
  sleep 3
  pid=$(container_pid always)
  fact container-oom "$(cat "/proc/$pid/oom_score_adj")"
  fact container-vmlck "$(sed -n 's/^VmLck:[[:space:]]*//p' "/proc/$pid/status")"
  step "kill -9 always"
  kill -9 "$pid"
  for _ in $(seq 100); do
    new=$(container_pid always)
    [[ $new != 0 && $new != "$pid" ]] && break
    sleep 0.1
  done
  step "restarted always"
  sleep 7
  stop always
  sleep 7

  run plain
  sleep 4
  step "podman kill plain"
  podman kill plain >/dev/null
  sleep 7

  run init --init
  sleep 4
  stop init
  sleep 7
  step "end"
  ;;
pressure)
  # A busy machine, not a hung one, on slow flash: 512 MiB and no swap, nearly all of it
  # held by stress-ng (OOM-killed and restarted by stress-ng itself), fsync'd writes, a
  # sequential read of the whole disk and a read of every file, while the host caps the
  # disk at 2 MiB/s and 50 operations/s from the "load" step on. Code pages that the kernel
  # drops and setting files come back from that disk, behind all the rest.
  softdog 1 6
  meta=/corvelline/user-meta
  mkdir -p "$meta"
  printf 3 >"$meta/tazu.ping-interval"
  printf false >"$meta/tazu.disabled"
  debug_mode
  # The daemon's lines straight onto the console: journald and a journal relay stall under
  # this pressure too, and their keep-alive lines would come late or not at all. systemd
  # opens it in the unit's cgroup, where DevicePolicy=closed denies it otherwise.
  console=$(readlink "/proc/$$/fd/1")
  printf '[Service]\nStandardOutput=file:%s\nDeviceAllow=%s w\n' "$console" "$console" \
    >/etc/systemd/system/vigilor.service.d/console.conf
  install_vigilor vigilor.deb
  sleep 5
  pid=$(main_pid)
  memory_facts before "$pid"
  avail=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  fact MemAvailable-before "$avail kB"
  fact preempt "$(dmesg | sed -n 's/.*Dynamic Preempt: //p')"
  stall=$(memory_stall)
  trace_process "$pid"
  step "load"
  sleep 1
  # The cap as the guest sees it: a read that bypasses the page cache.
  t0=$(date +%s%N)
  dd if=/dev/vda of=/dev/null bs=1M count=8 iflag=direct status=none
  fact direct-read-KiBps "$((8 * 1024 * 1000000000 / ($(date +%s%N) - t0)))"
  # The loads in a service of their own, which an OOM kill does not stop: with systemd's
  # default OOMPolicy=stop, this one's would be stopped at the first. timeout ends each
  # load with its whole process group.
  seconds=210
  loads='
    timeout "$1" sh -c "while :; do stress-ng --vm 1 --vm-bytes $2 --vm-keep --quiet; sleep 1; done" &
    timeout "$1" sh -c "while :; do dd if=/dev/zero of=/var/tmp/fsync bs=64k count=16 conv=fsync status=none; done" &
    timeout "$1" sh -c "while :; do cat /dev/vda; done" >/dev/null &
    timeout "$1" sh -c "while :; do find / -xdev -type f -print0 | xargs -0 cat >/dev/null 2>&1; sleep 1; done" &
    wait'
  systemd-run --quiet --wait --unit=load --description="memory and disk load" \
    --property=OOMPolicy=continue \
    bash -c "$loads" load "$seconds" "$((avail * 95 / 100))k"
  step "load done"
  trace_facts
  fact memory-stall-us "$(($(memory_stall) - stall))"
  fact same-pid "$([[ $(main_pid) == "$pid" ]] && echo yes || echo no)"
  fact restarts "$(systemctl show --property=NRestarts --value vigilor.service)"
  [[ -e /proc/$pid ]] && memory_facts after "$pid"
  fact oom-kills "$(awk '/^oom_kill / {print $2}' /proc/vmstat)"
  fact oom-victims "$(dmesg | sed -n 's/.*Killed process [0-9]* (\([^)]*\)).*/\1/p' | sort |
    uniq -c | xargs)"
  step "end"
  ;;
sysv-package)
  softdog 1
  sysv_debug_mode
  fact init "$(readlink /proc/1/exe)"
  install_vigilor vigilor.deb
  sleep 3
  sysv_status status
  fact links "$(cd /etc && ls -d rc?.d/*vigilor | tr '\n' ' ')"
  fact rcS "$(ls /etc/rcS.d | tr '\n' ' ')"
  pid=$(main_pid)
  sched_and_oom "$pid"
  fact omitted "$([[ $(cat /run/sendsigs.omit.d/vigilor) == "$pid" ]] && echo yes || echo no)"
  step "promises checked"

  install_vigilor vigilor-upgrade.deb
  fact upgraded-pid "$(new=$(main_pid); [[ $new != 0 && $new != "$pid" ]] && echo new || echo same)"
  sleep 7
  step "upgrade done"

  # Without a respawn entry a crash is the end: the watchdog fires. The pid file goes with
  # the daemon: a process that gets its pid later is not spared by sendsigs.
  step "kill -9 alone"
  dead=$(main_pid)
  kill -9 "$dead"
  sleep 8
  sysv_status status-after-crash
  fact pidfile-after-crash "$(cat /run/vigilor.pid 2>/dev/null || echo none)"
  echo $((dead - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 30 &
  fact squatter "$([[ $! == "$dead" ]] && echo "has the pid" || echo "pid $! for $dead")"
  fact squatter-omitted "$([[ " $(sendsigs_omitted) " == *" $! "* ]] && echo yes || echo no)"
  kill $!
  step "crash alone done"

  # The inittab respawn entry takes the device over from the running daemon.
  /etc/init.d/vigilor start >/dev/null
  sleep 3
  pid=$(main_pid)
  step "inittab respawn"
  sysv_add_entry
  pid=$(new_main_pid "$pid")
  step "taken over"
  fact taken-over "$(entry_daemon "$pid")"
  sleep 3
  sched_and_oom "$pid" respawned-
  crash_three_times 3
  sysv_status status-respawned
  step "crashes done"

  # The upgrade's restart ends the daemon, and init starts the new binary.
  install_vigilor vigilor-upgrade.deb
  new=$(new_main_pid "$pid")
  fact respawned-upgrade "$([[ $(entry_daemon "$new") == yes ]] && echo new || echo same)"
  sleep 6
  sysv_status status-respawned-upgrade
  step "respawned upgrade done"

  # The entry's removal hands the device over: no fire, and a daemon that init no longer
  # respawns.
  pid=$(main_pid)
  step "remove the entry"
  sysv_remove_entry
  new=$(new_main_pid "$pid")
  step "entry removed"
  sleep 12
  fact handed-over "$([[ $new != 0 && $(main_pid) == "$new" ]] && echo yes || echo no)"
  fact entry-processes "$(pgrep -f -c '/etc/init.d/vigilor run' || true)"
  sysv_status status-handed-over
  step "hand-over done"
  ;;
sysv-single)
  # Single-user mode, three ways in: "telinit S" with the boot's daemon, then "telinit 1"
  # (rc 1, whose killprocs ends every process) with the inittab entry and without it.
  # Leaving runlevel 2 ends this script, and killprocs would, so each stay in runlevel S
  # runs from an inittab entry of its own (sysv-single-S, its phase in /run). sulogin
  # would take the console, this script's channel to the host.
  softdog 1
  sysv_debug_mode
  install_vigilor vigilor.deb
  sleep 3
  sed -i 's/^~~:S:/#&/' /etc/inittab
  echo "vt:S:once:/bin/bash /host/guest.sh sysv-single-S </dev/null >$(readlink /proc/$$/fd/1) 2>&1" \
    >>/etc/inittab
  telinit q
  main_pid >/run/vigilor-test-boot-pid
  step "telinit S alone"
  telinit S
  sleep infinity
  ;;
sysv-single-S)
  phase=$(cat /run/vigilor-test-phase 2>/dev/null || echo S)
  case $phase in
  S)
    # init ends its own entries' processes only: the boot's daemon feeds on.
    step "single-user by telinit S"
    fact runlevel-S "$(runlevel)"
    sleep 8
    fact boot-daemon-in-S "$([[ $(main_pid) == $(cat /run/vigilor-test-boot-pid) ]] && echo same || echo gone)"
    echo entry >/run/vigilor-test-phase
    pid=$(main_pid)
    sysv_add_entry
    new_main_pid "$pid" >/dev/null
    sleep 3
    step "telinit 1 with the entry"
    telinit 1
    ;;
  entry)
    # The entry's daemon, ended by killprocs and restarted by init, feeds on in runlevel S.
    step "single-user with the entry"
    fact runlevel-entry "$(runlevel)"
    sleep 10
    sysv_status status-single-entry
    # The entry's removal here, then the instance it handed over to (as the boot's) through
    # rc 1.
    echo alone >/run/vigilor-test-phase
    pid=$(main_pid)
    step "remove the entry"
    sysv_remove_entry
    new=$(new_main_pid "$pid")
    sleep 8
    fact single-handed-over "$([[ $new != 0 && $(main_pid) == "$new" ]] && echo yes || echo no)"
    step "telinit 1 alone"
    telinit 1
    ;;
  alone)
    step "single-user alone"
    fact runlevel-alone "$(runlevel)"
    sleep 10
    sysv_status status-single-alone
    step "poweroff"
    poweroff
    ;;
  esac
  sleep infinity
  ;;
sysv-remove)
  sysv_debug_mode
  # No driver yet: the daemon finds no device and ends, and its pid file goes with it.
  install_vigilor vigilor.deb
  sleep 3
  fact pidfile-without-device "$(cat /run/vigilor.pid 2>/dev/null || echo none)"
  step "modprobe softdog"
  softdog 1
  /etc/init.d/vigilor start >/dev/null
  sleep 3
  remove_vigilor
  sysv_status status-after-removal
  fact omitted-after-removal "$([[ -e /run/sendsigs.omit.d/vigilor ]] && echo yes || echo no)"
  step "poweroff"
  poweroff
  sleep infinity
  ;;
sysv-poweroff)
  softdog 0
  sysv_debug_mode
  install_vigilor vigilor.deb
  # Services whose stop outlasts the watchdog's timeout, stopped in runlevels 0 and 6:
  # slow-stop among the other services, late-stop after sendsigs.
  dummy_service() {  # NAME SECONDS LSB-ORDER-LINE...
    local line order=()
    for line in "${@:3}"; do order+=("# $line"); done
    printf '%s\n' '#!/bin/sh' '### BEGIN INIT INFO' "# Provides: $1" \
      '# Required-Start: $remote_fs' "${order[@]}" \
      '# Default-Start: 2 3 4 5' '# Default-Stop: 0 1 6' '### END INIT INFO' \
      '[ "$1" = stop ] || exit 0' "echo 'vm: $1 stopping' >/dev/console" "sleep $2" \
      "echo 'vm: $1 stopped' >/dev/console" >"/etc/init.d/$1"
    chmod +x "/etc/init.d/$1"
    update-rc.d "$1" defaults
  }
  dummy_service slow-stop 8 'Required-Stop: $remote_fs'
  dummy_service late-stop 8 'Required-Stop: $local_fs' 'X-Stop-After: sendsigs'
  fact rc0 "$(ls /etc/rc0.d | tr '\n' ' ')"
  sleep 3
  step "poweroff"
  poweroff
  sleep infinity
  ;;
release)
  # Debian 11 and 13 with /var on a disk of its own, in one QEMU run of two boots (a reboot
  # keeps the disks' state): the first installs, checks the promises, crashes, stops,
  # removes and reboots; the second reinstalls and powers off with a slow service. A marker
  # on the root disk counts the boots.
  boot=$(($(cat /root/vmtest-boot 2>/dev/null || echo 0) + 1))
  echo "$boot" >/root/vmtest-boot
  sync
  step "boot $boot"
  fact systemd "$(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
  fact kernel-release "$(uname -r)"
  fact var-mount "$(findmnt --noheadings --output=FSTYPE,SOURCE /var | xargs)"
  case $boot in
  1)
    softdog 1
    debug_mode
    install_and_check
    pid=$(main_pid)
    promises "$pid"
    fact VmLck "$(sed -n 's/^VmLck:[[:space:]]*//p' "/proc/$pid/status")"
    # How many seccomp filters it runs under: the unit's, and any it adds itself.
    fact seccomp-filters "$(sed -n 's/^Seccomp_filters:[[:space:]]*//p' "/proc/$pid/status")"
    # What could stop it: a unit it requires or is bound to, such as var.mount, is stopped
    # early in a shutdown, and the unit with it.
    fact stopped-with "$(systemctl show --property=Requires,BindsTo,Requisite,PartOf --value \
      vigilor.service | xargs)"
    # Nothing it could write may run. In its own mount namespace (the mounts' noexec): a
    # program put into each place it can write to.
    for place in tmp:/tmp var-tmp:/var/tmp dev-shm:/dev/shm; do
      dir=${place#*:}
      if cp /bin/true "/proc/$pid/root$dir/probe" 2>/dev/null; then
        fact "ns-exec-${place%%:*}" "$(ran nsenter --target "$pid" --mount "$dir/probe")"
        rm -f "/proc/$pid/root$dir/probe"
      else
        fact "ns-exec-${place%%:*}" unwritable
      fi
    done
    # And under all the unit's properties (its system call filter too): a copy of the unit
    # that runs a probe instead, which writes a program to each of those places and to a
    # memfd, and runs it. perl (Essential: in every image) makes the memfd by its number.
    case $(dpkg --print-architecture) in amd64) memfd=319 ;; armhf) memfd=385 ;; arm64) memfd=279 ;; esac
    cat >/usr/local/sbin/exec-probe <<END
#!/bin/bash
ran() { "\$@" >/dev/null 2>&1 && echo runs || echo refused; }
for place in tmp:/tmp var-tmp:/var/tmp dev-shm:/dev/shm; do
  if cp /bin/true "\${place#*:}/probe" 2>/dev/null; then
    echo "sandbox-exec-\${place%%:*}=\$(ran "\${place#*:}/probe")"
  else
    echo "sandbox-exec-\${place%%:*}=unwritable"
  fi
done
echo "sandbox-exec-memfd=\$(ran perl -e '
  my \$fd = syscall($memfd, my \$name = "probe", 0);
  exit 2 if \$fd < 0;
  open(my \$in, "<", "/bin/true") or exit 2;
  local \$/;
  my \$program = <\$in>;
  open(my \$out, ">&=", \$fd) or exit 2;
  syswrite(\$out, \$program) == length(\$program) or exit 2;
  exec { "/proc/self/fd/\$fd" } "true";
  exit 2')"
echo "sandbox-memfd-create=\$(ran perl -e 'exit(syscall($memfd, my \$n = "p", 0) < 0)')"
echo "sandbox-seccomp-filters=\$(sed -n 's/^Seccomp_filters:[[:space:]]*//p' /proc/self/status)"
END
    chmod 755 /usr/local/sbin/exec-probe
    sed -e 's|^ExecStart=.*|ExecStart=/usr/local/sbin/exec-probe|' -e 's/^Type=.*/Type=oneshot/' \
      -e '/^Restart/d' -e '/^\[Install\]/,$d' \
      "$(systemctl show --property=FragmentPath --value vigilor.service)" \
      >/etc/systemd/system/vigilor-probe.service
    systemctl daemon-reload
    systemctl start vigilor-probe.service || true
    sleep 1
    journalctl --unit=vigilor-probe.service --output=cat | sed -n 's/^\(sandbox-[a-z-]*\)=/fact: \1=/p'
    step "promises checked"

    crash_three_times 1.5
    step "crashes done"
    step "stop"
    systemctl stop vigilor.service
    sleep 8
    step "stop done"
    systemctl start vigilor.service
    sleep 3
    remove_vigilor
    step "reboot"
    systemctl reboot
    sleep infinity
    ;;
  2)
    # The package's files are gone and its configuration left; the device comes first, so
    # nothing but the reinstall starts the unit.
    softdog 0
    follow_journal --unit=vigilor.service --unit=slow-stop.service
    # The init script, a conffile, stays after a removal: systemd may make a unit of it.
    fact unit-before-reinstall "$(systemctl show --property=ActiveState,SubState,SourcePath \
      vigilor.service | xargs)"
    fact daemon-before-reinstall "$(pgrep -x vigilor >/dev/null && echo running || echo none)"
    install_vigilor vigilor.deb
    sleep 3
    fact reinstalled-enabled "$(systemctl is-enabled vigilor.service || true)"
    fact reinstalled-active "$(systemctl is-active vigilor.service || true)"
    printf '[Service]\nExecStart=sleep infinity\nExecStop=sleep 15\nTimeoutStopSec=60\n' \
      >/etc/systemd/system/slow-stop.service
    systemctl start slow-stop.service
    fact stopped-with "$(systemctl show --property=Requires,BindsTo,Requisite,PartOf --value \
      vigilor.service | xargs)"
    sleep 3
    step "poweroff"
    systemctl poweroff
    sleep infinity
    ;;
  esac
  ;;
*)
  step "unknown scenario $scenario"
  exit 1
  ;;
esac
