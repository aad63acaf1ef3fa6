#pragma once

#include <memory>
#include <vector>

#include <QString>

#include "core/update_types.h"

class LinkEvents;
class QUELTLink;

// Sends the image to the connected cameras of `links` (the batch's, in the
// registry's order) as the rollout settings say, and tells the operator how
// it went:
//  - cameras already on the expected version, and those a journal shows
//    proven back with this image and still on the version they came back
//    on ("Уже обновлено этим образом"), are left alone;
//  - in waves (the canaries, then update/waves), each wave but the last is
//    updated and proven back (identity, new firmware, settings kept) before
//    the next gets the image; a wave that is not leaves the rest untouched
//    ("Пробное обновление не удалось" for the first, "Волна обновления не
//    удалась" after it; the others "Не обновлялось"); without an expected
//    version the operator is asked whether the version the first wave came
//    back with is the one for the others, which must then come back with it;
//  - the uploads go through the upload pool, which stops starting them when
//    the halt rule says so (counting across waves: "Обновление
//    остановлено"), or at update/notAfter;
//  - otherwise a camera that did not report success gives "Ошибка
//    обновления" with the counts, unless a wait for the cameras' return
//    follows: then that box comes at the wait's end, with the final verdicts.
// Every camera's upload is in the journal before it starts, and its verdict
// after. The batch worker's thread; returns once every upload has ended.
UpdateResult runUpdate(const std::vector<std::shared_ptr<QUELTLink>>& links,
                       const UpdateRequest& request, LinkEvents& events);

// "Обновлено %1 из %2. Не обновлено: %3 (причина в таблице)." of the box that
// ends an update, at the end of the uploads or of the wait for the return.
QString notUpdatedLine(int updated, int meant);
