#include "main.h"

void fn_main_7100000000(GuestContext* ctx) {
bb_0:
    glabel0:
    ctx->x[0] = 5;
    glabel1:
    ctx->x[0] = ctx->x[0] + 3;
    glabel2:
    ctx->nzcv = (uint32_t)(((uint32_t)((int64_t)(ctx->x[0]) < (int64_t)(8)) << 31) | ((uint32_t)((uint64_t)(ctx->x[0]) == (uint64_t)(8)) << 30) | ((uint32_t)((uint64_t)(ctx->x[0]) >= (uint64_t)(8)) << 29) | ((uint32_t)((((uint64_t)(ctx->x[0]) ^ (uint64_t)(8)) & ((uint64_t)(ctx->x[0]) ^ ((uint64_t)(ctx->x[0]) - (uint64_t)(8)))) >> 63) << 28));
    glabel3:
    if (((ctx->nzcv >> 30) & 1u)) goto glabel5;
    glabel4:
    ctx->x[1] = 1;
    glabel5:
    tw_v_set_s(&ctx->v[0], (float)1);
    glabel6:
    tw_v_set_s(&ctx->v[1], tw_v_get_s(&ctx->v[0]) + tw_v_get_s(&ctx->v[0]));
    glabel7:
    { float tw_t1[4] = {(float)1, (float)1, (float)1, (float)1}; tw_v_load16(&ctx->v[2], tw_t1); }
    glabel8:
    { union { float f; uint32_t u; } tw_u2; tw_u2.f = tw_v_get_lane_s(&ctx->v[2], 1); ctx->x[3] = tw_u2.u; }
    glabel9:
    *(uint64_t*)tw_rt_guest_to_host(ctx, ctx->x[5], 8, 1) = ctx->x[0];
    glabel10:
    ctx->x[5] = *(uint64_t*)tw_rt_guest_to_host(ctx, ctx->x[5], 8, 0);
    glabel11:
    tw_rt_handle_svc(ctx, 39);
    glabel12:
    tw_rt_call(ctx, 485331304752);
    glabel13:
    if ((((ctx->nzcv >> 30) & 1u) == 0)) { tw_rt_call(ctx, 485331304244ULL); return; }
    glabel14:
    if (ctx->x[4]) goto bb_1; else goto bb_0;
    glabel15:
    tw_rt_call(ctx, 485331300412ULL); return;
    glabel16:
    return;
    glabel17:
    /* unimplemented opcode */
bb_1:
    ;
}

