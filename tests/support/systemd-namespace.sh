#!/bin/sh
# A real systemd as PID 1 of private PID, mount, UTS, IPC and cgroup
# namespaces, for tests on machines whose PID 1 is not systemd.
#   systemd-namespace.sh setup            make $BASE/root: private /etc and /var on disk
#   systemd-namespace.sh boot             start it in the background; wait until booted
#   systemd-namespace.sh exec CMD...      run CMD inside (every namespace of its PID 1)
#   systemd-namespace.sh poweroff         shut it down and wait for the end
#   systemd-namespace.sh reboot           shut it down, then boot again (units and
#                                         journal stay: /etc and /var are on disk)
#   systemd-namespace.sh teardown         shut down (or kill), remove cgroups and $BASE
# Environment: BASE (required, unique per test), NETNS (a named network
# namespace to join; without it a private one), BIND_RO and BIND_RW (blank-
# separated host folders bound at the same path inside).
# The host's /usr is bound read-only (with a /usr/local of its own); /proc/sys is read-only inside (only
# /proc/sys/net is the namespace's own), so nothing inside changes the host.
set -eu
SELF=$(readlink -f "$0")
: "${BASE:?BASE must name a folder of this test}"
ROOT=$BASE/root
ST=$BASE/state
LOG=$BASE/console.log
TAG=$(printf '%s' "$BASE" | sha256sum | cut -c1-12)
if [ -d /sys/fs/cgroup/unified ]; then CG=/sys/fs/cgroup/unified/korvane-systemd-$TAG   # hybrid host
else CG=/sys/fs/cgroup/korvane-systemd-$TAG; fi                                          # unified host
mkdir -p "$ST"

launcher() { cat "$ST/launcher.pid" 2>/dev/null || true; }
alive() { p=$(launcher); [ -n "$p" ] && kill -0 "$p" 2>/dev/null; }
pid1() { p=$(launcher); [ -n "$p" ] && head -n1 "/proc/$p/task/$p/children" 2>/dev/null | awk '{print $1}'; }
inner() { P=$(pid1); [ -n "$P" ] || { echo "systemd is not running" >&2; return 1; }; nsenter -t "$P" -a "$@"; }
remove_cgroup() { [ -d "$CG" ] && find "$CG" -depth -type d -exec rmdir {} \; 2>/dev/null || true; }

case "${1:-}" in
setup)
  mkdir -p "$ROOT"; cd "$ROOT"
  mkdir -p etc/systemd/system usr var/log/journal var/lib var/tmp run tmp proc sys dev root home oldroot opt .usr-local
  for l in bin sbin lib lib64; do [ -e $l ] || ln -s usr/$l $l; done
  for f in passwd group shadow gshadow nsswitch.conf ld.so.cache ld.so.conf login.defs hosts; do
    [ -e /etc/$f ] && cp -a /etc/$f etc/; done
  for d in ld.so.conf.d dbus-1 ssl alternatives; do [ -d /etc/$d ] && cp -a /etc/$d etc/; done
  cp /usr/lib/os-release etc/os-release
  echo korvane-systemd > etc/hostname
  [ -s etc/machine-id ] || (od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; echo) > etc/machine-id
  ln -sf /usr/lib/systemd/system/multi-user.target etc/systemd/system/default.target
  for u in systemd-firstboot.service getty.target console-getty.service systemd-networkd.service \
           systemd-timesyncd.service systemd-resolved.service systemd-logind.service; do
    ln -sf /dev/null etc/systemd/system/$u; done
  chmod 1777 tmp var/tmp
  ;;
_inner)   # PID 1 of the new PID namespace with a private mount namespace
  mount --make-rprivate /
  mount --bind "$ROOT" "$ROOT"
  mount --bind /usr "$ROOT/usr"; mount -o remount,bind,ro "$ROOT/usr"
  # /usr/local is the computer's own (the installation puts machine-wide links there).
  mount --bind "$ROOT/.usr-local" "$ROOT/usr/local"
  mount -t proc proc "$ROOT/proc"
  mount --bind "$ROOT/proc/sys" "$ROOT/proc/sys"
  mount --bind "$ROOT/proc/sys/net" "$ROOT/proc/sys/net"
  mount -o remount,bind,ro "$ROOT/proc/sys"
  if [ -e "$ROOT/proc/sysrq-trigger" ]; then
    mount --bind "$ROOT/proc/sysrq-trigger" "$ROOT/proc/sysrq-trigger"
    mount -o remount,bind,ro "$ROOT/proc/sysrq-trigger"; fi
  # A boot id of each boot's own, so the journal tells the boots apart.
  cat /proc/sys/kernel/random/uuid > "$ST/boot_id"; mount --bind "$ST/boot_id" "$ROOT/proc/sys/kernel/random/boot_id"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$ROOT/sys"
  mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$ROOT/sys/fs/cgroup"
  mount -t tmpfs -o mode=755,nosuid tmpfs "$ROOT/dev"
  for d in null zero full random urandom tty net/tun; do
    [ -e /dev/$d ] || continue; mkdir -p "$(dirname "$ROOT/dev/$d")"; touch "$ROOT/dev/$d"; mount --bind /dev/$d "$ROOT/dev/$d"; done
  mkdir -p "$ROOT/dev/pts" "$ROOT/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$ROOT/dev/pts"
  ln -s pts/ptmx "$ROOT/dev/ptmx"; ln -s /proc/self/fd "$ROOT/dev/fd"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/dev/shm"
  touch "$ROOT/dev/console"; mount --bind "$LOG" "$ROOT/dev/console"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/tmp"
  # After the tmpfs mounts, so that a folder of the test under /tmp is seen too.
  for d in ${BIND_RO:-}; do mkdir -p "$ROOT$d"; mount --bind "$d" "$ROOT$d"; mount -o remount,bind,ro "$ROOT$d"; done
  for d in ${BIND_RW:-}; do mkdir -p "$ROOT$d"; mount --bind "$d" "$ROOT$d"; done
  cd "$ROOT"; pivot_root . oldroot; umount -l /oldroot
  # Without the capabilities that reach the host's own state.
  exec setpriv --bounding-set -sys_module,-sys_rawio,-sys_time,-syslog,-wake_alarm,-block_suspend,-mac_admin,-mac_override,-sys_pacct \
       env -i container=korvane-systemd PATH=/usr/sbin:/usr/bin:/sbin:/bin /lib/systemd/systemd --system --show-status=false
  ;;
_launch)  # under setsid; moves itself into a cgroup of its own, which becomes the namespace's root
  mkdir -p "$CG"; echo $$ > "$CG/cgroup.procs"
  if [ -n "${NETNS:-}" ]; then
    exec nsenter --net="/run/netns/$NETNS" unshare --pid --mount --uts --ipc --cgroup --fork --kill-child "$SELF" _inner
  fi
  exec unshare --pid --mount --uts --ipc --net --cgroup --fork --kill-child "$SELF" _inner
  ;;
boot)
  alive && { echo "already running"; exit 0; }
  : > "$LOG"; rm -f "$ST/rc" "$ST/launcher.pid"
  setsid sh -c '"$2" _launch </dev/null >>"$3" 2>&1 & w=$!; echo $w > "$1/launcher.pid"; wait $w; echo $? > "$1/rc"' \
      sh "$ST" "$SELF" "$LOG" </dev/null >/dev/null 2>&1 &
  # "degraded" is booted too: a unit that failed is the test's to find.
  booted() { state=$(inner systemctl is-system-running --wait 2>/dev/null) || true; [ "$state" = running ] || [ "$state" = degraded ]; }
  i=0; until [ -n "$(pid1)" ] && booted; do
    i=$((i+1)); [ $i -lt 120 ] || { echo "systemd did not finish booting:"; tail -20 "$LOG"; exit 1; }; sleep 0.25; done
  ;;
exec) shift; inner "$@" ;;
poweroff|reboot)
  alive || { echo "not running"; [ "$1" = poweroff ] && exit 0; exec "$SELF" boot; }
  # systemctl poweroff would go through logind; the target itself works.
  inner systemctl --no-block --job-mode=replace-irreversibly start poweroff.target
  i=0; while alive; do i=$((i+1)); [ $i -lt 240 ] || { echo "systemd did not shut down"; exit 1; }; sleep 0.25; done
  remove_cgroup
  if [ "$1" = reboot ]; then exec "$SELF" boot; fi
  ;;
teardown)
  if alive; then "$SELF" poweroff >/dev/null 2>&1 || { kill -KILL "$(launcher)" 2>/dev/null; sleep 0.5; }; fi
  remove_cgroup
  if grep -q " $ROOT" /proc/mounts; then echo "mounts left under $ROOT"; exit 1; fi
  rm -rf "$BASE"
  ;;
*) sed -n 2,16p "$0"; exit 2 ;;
esac
