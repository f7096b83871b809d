// The two plug-ins the factory hands out. Both answer IKItemPlugin: a file is missing
// when the item's "URI" is refused (see FileLocation.h) or names no regular file that
// can be read. The file plug-in calls every other file usable. The image plug-in checks
// the file's structure as JPEG or PNG (the format the item's "ItemType" names, else the
// one its first bytes show), calls it corrupt when the check fails, and answers
// IKAlbumPlugin with the album names of a well-formed image. Stateless and free-threaded.
#pragma once

#include "KItemPluginsLib.h"

namespace kitemplugins {

// New plug-in objects, with one reference for the caller.
HRESULT CreateFilePlugin(IKItemPlugin** ppiPlugin);
HRESULT CreateImagePlugin(IKItemPlugin** ppiPlugin);

}  // namespace kitemplugins
