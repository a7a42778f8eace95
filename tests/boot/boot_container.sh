#!/bin/sh
# Run as PID 1 of new PID, mount, network, UTS, IPC and cgroup namespaces: turns the directory $1
# into this namespace's root as a container manager does (pivot_root, so that the kernel does not
# count the container as chrooted and lets its services make user namespaces), gives it the kernel
# file systems and a minimal /dev, and execs systemd on it with the unit $2 as the boot's goal.
set -eu
root=$1
unit=$2
console=$3
mount --make-rprivate /
mount --bind "$root" "$root"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t sysfs -o nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o nosuid,mode=0755,size=4m dev "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    name=${node%%:*}; numbers=${node#*:}
    mknod -m 0666 "$root/dev/$name" c "${numbers%%:*}" "${numbers#*:}"
done
if [ -c /dev/net/tun ]; then
    mkdir "$root/dev/net"
    mknod -m 0666 "$root/dev/net/tun" c 10 200
fi
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
# The boot's console is a file of the test's, never the host's console.
touch "$root/dev/console"
mount --bind "$console" "$root/dev/console"
# The installed programs are the test build, sanitized: its leak check cannot stop a sandboxed
# service's threads (no ptrace under its system call filter) and would fail every clean exit.
mkdir -p "$root/etc/systemd/system.conf.d"
printf '[Manager]\nDefaultEnvironment=ASAN_OPTIONS=detect_leaks=0\n' > "$root/etc/systemd/system.conf.d/boot-test.conf"
# A container has no login console: its getty would fail on a console that is no terminal.
ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
cd "$root"
pivot_root . .
umount -l .
cd /
# Shared, as systemd makes the root of a machine it boots (but leaves a container's to its
# manager): a service's credentials are mounted in its own namespace and reach the system's only
# by propagation.
mount --make-rshared /
export container=sorvex-boot
exec /lib/systemd/systemd --system --unit="$unit" </dev/null >/dev/console 2>&1
