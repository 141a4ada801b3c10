# The service's image built from a registry's Debian base, for machines that
# reach one: `podman build -t file-xml .` (or docker build). The result is the
# image scripts/build-image.sh makes here without any registry: the Release
# binary and exactly the files it needs (scripts/image-rootfs.sh) on no base,
# run as the user nonroot (65532).
FROM docker.io/library/debian:bookworm-slim AS build
WORKDIR /src
# The same packages as every other build of the tree (the builder is thrown
# away, so the test tools it also installs cost nothing in the image).
COPY scripts/ scripts/
COPY src/docs/swagger-ui-dist.lock src/docs/
RUN scripts/install-deps.sh
COPY . .
RUN cmake -S . -B build-image -G Ninja -DCMAKE_BUILD_TYPE=Release -DFILEXML_TESTS=OFF -DFILEXML_BENCH=OFF \
 && cmake --build build-image --target file-xml \
 && scripts/image-rootfs.sh build-image/file-xml /rootfs

FROM scratch
COPY --from=build /rootfs/ /
USER 65532:65532
WORKDIR /home/nonroot
EXPOSE 6060
ENTRYPOINT ["/usr/bin/file-xml"]
CMD ["run"]
