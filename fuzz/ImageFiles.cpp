/*
 * Writes an image to a file, runs a structure check on it through a FileReader and aborts if the
 * outcome depends on placement. CheckEverywhere uses RunImageCheck three times: at the file's
 * start, at the shifted place, and there again without collecting albums. Each run overwrites the
 * same file, so runs in one process must not overlap.
 */
#include "ImageFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "FuzzSupport.h"

namespace fuzz {

ImageRun RunImageCheck(ImageCheck check, std::string_view image, std::size_t shift, bool albums) {
    static const std::string path = UsePrivatePlatformFolder() + "/image.bin";
    // With shift 10 the image's first 10 bytes end the first chunk and the rest follows it. A
    // shift above kChunkSize would wrap around.
    std::size_t before = shift ? kitemplugins::FileReader::kChunkSize - shift : 0;
    std::string bytes(before, '\xA5');
    bytes += image;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write %s", path.c_str());
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()), "short write");
    ::close(fd);

    kitemplugins::FileReader reader;
    FUZZ_CHECK(reader.Open(platform::FromUtf8(path)), "cannot open %s", path.c_str());
    // Consuming the filler leaves the reader at the image's first byte, where check starts.
    std::vector<char> skipped(before);
    FUZZ_CHECK(reader.Read(skipped.data(), before), "cannot read the bytes before the image");
    ImageRun run;
    kitemplugins::AlbumNames names;
    run.wellFormed = check(reader, albums ? &names : nullptr);
    FUZZ_CHECK(reader.Offset() <= reader.Size(), "the reader went past the file: %llu of %llu",
               static_cast<unsigned long long>(reader.Offset()),
               static_cast<unsigned long long>(reader.Size()));
    run.albums = names.Names();
    return run;
}

ImageRun CheckEverywhere(ImageCheck check, std::string_view image, std::size_t shift) {
    ImageRun first = RunImageCheck(check, image, 0, true);
    ImageRun across = RunImageCheck(check, image, shift, true);
    FUZZ_CHECK(first.wellFormed == across.wellFormed && first.albums == across.albums,
               "the buffer boundary %zu bytes into the image changes the result", shift);
    ImageRun bare = RunImageCheck(check, image, shift, false);
    FUZZ_CHECK(bare.wellFormed == first.wellFormed, "asking for albums changes the result");
    FUZZ_CHECK(first.albums.size() <= kitemplugins::AlbumNames::kMaxNames, "%zu albums",
               first.albums.size());
    for (std::size_t i = 0; i < first.albums.size(); ++i) {
        FUZZ_CHECK(!first.albums[i].empty(), "an empty album name");
        // Searches only the names before i, so getting that range's end back means no earlier
        // duplicate.
        FUZZ_CHECK(std::find(first.albums.begin(), first.albums.begin() + i, first.albums[i]) ==
                       first.albums.begin() + i,
                   "an album name twice");
    }
    return first;
}

}  // namespace fuzz
