#include "main.h"

void fn_main_7100000000(GuestContext* ctx) {
bb_0:
    glabel0:
    tw_v_set_d(&ctx->v[0], tw_v_get_d(&ctx->v[1]) * tw_v_get_d(&ctx->v[2]));
    glabel1:
    ctx->x[7] = (uint64_t)(isnan(tw_v_get_d(&ctx->v[0])) ? (int64_t)0 : (tw_v_get_d(&ctx->v[0]) >= 0x1.0p63 ? (int64_t)9223372036854775807LL : (tw_v_get_d(&ctx->v[0]) <= -0x1.0p63 ? (-9223372036854775807LL - 1) : (int64_t)tw_v_get_d(&ctx->v[0]))));
    glabel2:
    return;
}

