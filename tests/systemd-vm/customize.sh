#!/bin/sh
# mmdebstrap's customize hook for the systemd-vm stage's image: makes the
# chroot at $1 boot under qemu from /dev/vda, with the scenario run from the
# host's 9p share at every boot, and trims the kernel's modules to what that
# needs. Changing this file makes the stage build its image anew.
set -eu
root=$1

echo quorlink-vm > "$root/etc/hostname"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' > "$root/etc/fstab"
# One machine id for every boot of the disk, so that the journal of the boot
# before is found; a journal kept on the disk.
tr -d '-' < /proc/sys/kernel/random/uuid > "$root/etc/machine-id"
mkdir -p "$root/var/log/journal" "$root/mnt/host"
# No login prompts: nobody logs in.
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"

cat > "$root/etc/systemd/system/quorlink-vm.service" <<'UNIT'
[Unit]
Description=quorLinkd stage scenario from the host's share
After=multi-user.target

[Service]
Type=oneshot
ExecStartPre=/bin/mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 host /mnt/host
ExecStart=/bin/bash /mnt/host/run
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -sf ../quorlink-vm.service "$root/etc/systemd/system/multi-user.target.wants/quorlink-vm.service"

# The modules the root file system, the share and their dependencies need,
# and a dummy interface for the hardened worker's script to manage.
kernel=$(ls "$root/usr/lib/modules")
keep=" $(chroot "$root" modprobe -S "$kernel" --show-depends -a virtio_pci virtio_blk ext4 9p 9pnet_virtio dummy |
         awk '$1 == "insmod" { n = split($2, part, "/"); printf "%s ", part[n] }')"
find "$root/usr/lib/modules/$kernel/kernel" -name '*.ko' | while read -r module; do
    case $keep in *" ${module##*/} "*) ;; *) rm -f "$module" ;; esac
done
find "$root/usr/lib/modules/$kernel/kernel" -type d -empty -delete
chroot "$root" depmod "$kernel"
# The initramfs anew, with only those: a small one boots faster under TCG.
chroot "$root" update-initramfs -u -k "$kernel" > /dev/null
