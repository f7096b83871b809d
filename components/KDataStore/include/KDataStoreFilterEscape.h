// Placeholder: the data store's filter-escaping helper takes this file's place.
#pragma once
