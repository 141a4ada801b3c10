# The image from a root file system laid out by scripts/image-rootfs.sh, with
# no base image: scripts/build-image.sh builds it with the folder holding
# rootfs/ as its context. (The Containerfile at the top of the tree builds the
# same image from a registry's Debian base.)
FROM scratch
COPY rootfs/ /
USER 65532:65532
WORKDIR /home/nonroot
EXPOSE 6060
ENTRYPOINT ["/usr/bin/file-xml"]
CMD ["run"]
