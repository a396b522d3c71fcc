// jsdom has no matchMedia; the theme controller asks it for the desktop's
// colour scheme. A light desktop that never changes.
export function stubMatchMedia(): void {
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
}
