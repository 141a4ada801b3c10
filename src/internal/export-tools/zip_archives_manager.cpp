#include "internal/export-tools/zip_archives_manager.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>

#include "internal/plugin-use-case/errors.hpp"

namespace internal::export_tools {
namespace {

std::string NewArchiveId() {
  // The generator is not thread-safe; one per thread. It throws when the system
  // has no randomness to give.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

ZipArchivesManager::ZipArchivesManager(TmpFileCreator& tmp) : tmp_(tmp) {}

::tools::Result<std::string> ZipArchivesManager::CreateArchive(const ::tools::Context& ctx) {
  auto file = tmp_.CreateTmpFile(ctx);
  if (!file)
    return ::tools::Fail(::tools::Wrap(
        file.error(), "export_tools ZipArchivesManager CreateArchive CreateTmpFile failed"));
  auto info = std::make_unique<ZipInfo>();
  info->file = std::move(*file);
  auto zip = ZipWriter::New(*info->file);
  if (!zip)
    return ::tools::Fail(::tools::Wrap(
        zip.error(), "export_tools ZipArchivesManager CreateArchive NewWriter failed"));
  info->zipArchive = std::move(*zip);

  for (;;) {
    std::string id = NewArchiveId();
    std::lock_guard lk(mu_);
    if (activeArchives_.try_emplace(id, std::move(info)).second) return id;
  }
}

::tools::Error ZipArchivesManager::DoForArchive(const ::tools::Context& ctx, const std::string& id,
                                                const Step& step) {
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return plugin_use_case::ErrArchiveNotExist;
  if (::tools::Error err = step(ctx, *info->zipArchive))
    return ::tools::Wrap(
        err, "export_tools ZipArchivesManager DoForArchive cb failed");  // info dropped here
  Put(id, std::move(info));
  return {};
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> ZipArchivesManager::FinishArchive(
    const ::tools::Context&, const std::string& id) {
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return ::tools::Fail(plugin_use_case::ErrArchiveNotExist);
  if (::tools::Error err = info->zipArchive->Close())
    return ::tools::Fail(
        ::tools::Wrap(err, "export_tools ZipArchivesManager FinishArchive Close failed"));
  info->zipArchive.reset();
  if (auto pos = info->file->Seek(0, SEEK_SET); !pos)
    return ::tools::Fail(
        ::tools::Wrap(pos.error(), "export_tools ZipArchivesManager FinishArchive Seek failed"));
  return std::unique_ptr<::tools::ReadCloser>(std::move(info->file));
}

std::unique_ptr<ZipInfo> ZipArchivesManager::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto node = activeArchives_.extract(id);
  return node.empty() ? nullptr : std::move(node.mapped());
}

void ZipArchivesManager::Put(const std::string& id, std::unique_ptr<ZipInfo> info) {
  std::lock_guard lk(mu_);
  activeArchives_.insert_or_assign(id, std::move(info));
}

}  // namespace internal::export_tools
