/* Sample game, main module: a tiny fixed-step simulation of a few entities.
 * Built freestanding for AArch64 (no C library): only its machine code is
 * used, as the .text of the sample's ExeFS "main". */

#include <stdint.h>

#define ENTITY_COUNT 8

typedef struct Entity {
    float x, y;
    float vx, vy;
    int32_t health;
    uint32_t flags;
} Entity;

static Entity g_entities[ENTITY_COUNT];
static uint32_t g_seed = 0x12345678u;
static uint64_t g_frame;

/* xorshift32: the game's deterministic random numbers. */
__attribute__((noinline)) static uint32_t next_random(void) {
    uint32_t value = g_seed;
    value ^= value << 13;
    value ^= value >> 17;
    value ^= value << 5;
    g_seed = value;
    return value;
}

__attribute__((noinline)) static float clamp_speed(float speed, float limit) {
    if (speed > limit) return limit;
    if (speed < -limit) return -limit;
    return speed;
}

__attribute__((noinline)) static void spawn(Entity* entity, int index) {
    entity->x = (float)(next_random() % 640u);
    entity->y = (float)(next_random() % 360u);
    entity->vx = (float)((int32_t)(next_random() % 9u) - 4) * 0.5f;
    entity->vy = (float)((int32_t)(next_random() % 9u) - 4) * 0.5f;
    entity->health = 100 - index * 7;
    entity->flags = 1u;
}

__attribute__((noinline)) static void step(Entity* entity, float dt) {
    entity->vy = clamp_speed(entity->vy + 9.8f * dt, 12.0f);
    entity->x += entity->vx * dt;
    entity->y += entity->vy * dt;
    if (entity->y > 360.0f) {
        entity->y = 360.0f;
        entity->vy = -entity->vy * 0.75f;
        entity->health -= 3;
    }
    if (entity->x < 0.0f || entity->x > 640.0f) entity->vx = -entity->vx;
    if (entity->health <= 0) entity->flags &= ~1u;
}

/* A checksum over the world state, the kind of value a test would compare. */
__attribute__((noinline)) static uint64_t world_checksum(void) {
    uint64_t sum = 1469598103934665603ull;
    for (int i = 0; i < ENTITY_COUNT; ++i) {
        const Entity* entity = &g_entities[i];
        sum ^= (uint64_t)(int64_t)entity->x;
        sum *= 1099511628211ull;
        sum ^= (uint64_t)(int64_t)entity->y + (uint64_t)entity->health;
        sum *= 1099511628211ull;
    }
    return sum;
}

uint64_t game_main(uint32_t frames) {
    for (int i = 0; i < ENTITY_COUNT; ++i) spawn(&g_entities[i], i);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        for (int i = 0; i < ENTITY_COUNT; ++i) {
            if (g_entities[i].flags & 1u) step(&g_entities[i], 1.0f / 60.0f);
        }
        ++g_frame;
    }
    return world_checksum();
}
