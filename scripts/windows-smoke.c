/* A check that the Windows dependencies work together under Wine: SDL2 and SDL2_mixer load,
 * the internal decoders are there, and the mixer opens its device the way Kestrune does
 * (44.1 kHz, signed 16-bit, mono, 2048-sample buffer). Built and run by
 * scripts/windows-deps.sh --with-wine. */
#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>
#include <stdio.h>

int main(void) {
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        printf("smoke: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    const int wanted = MIX_INIT_OGG | MIX_INIT_FLAC | MIX_INIT_MP3;
    const int decoders = Mix_Init(wanted);
    if ((decoders & wanted) != wanted) {
        printf("smoke: decoders missing: asked 0x%x, got 0x%x\n", wanted, decoders);
        return 1;
    }
    if (Mix_OpenAudio(44100, AUDIO_S16LSB, 1, 2048) != 0) {
        printf("smoke: Mix_OpenAudio failed: %s\n", Mix_GetError());
        return 1;
    }
    int frequency = 0;
    int channels = 0;
    Uint16 format = 0;
    Mix_QuerySpec(&frequency, &format, &channels);
    printf("smoke: audio driver %s, %d Hz, format 0x%x, %d channel(s), decoders 0x%x\n",
           SDL_GetCurrentAudioDriver(), frequency, format, channels, decoders);
    Mix_CloseAudio();
    Mix_Quit();
    SDL_Quit();
    return frequency == 44100 && format == AUDIO_S16LSB && channels == 1 ? 0 : 1;
}
