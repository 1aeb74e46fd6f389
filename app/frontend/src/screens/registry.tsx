// Every screen of the main shell, in sidebar order: its id (the nav and screen test ids), its
// title in the header and the sidebar, its icon and its view. A new screen is one entry here.
import type { ComponentType, ReactNode } from 'react';
import { AddPhone } from './AddPhone';
import { Fleet } from './Fleet';
import { Overview } from './Overview';
import { Settings } from './Settings';

interface ScreenEntry {
  id: string;
  title: string;
  icon: ReactNode;
  view: ComponentType;
}

export const kScreens = [
  { id: 'overview', title: 'Overview', icon: <path d="M3 3h7v7H3zM14 3h7v4h-7zM14 11h7v10h-7zM3 14h7v7H3z" />, view: Overview },
  { id: 'add-phone', title: 'Add Phone', icon: <path d="M7 2h10v20H7zM12 8v6M9 11h6" />, view: AddPhone },
  { id: 'fleet', title: 'Fleet', icon: <path d="M3 5h18M3 12h18M3 19h18" />, view: Fleet },
  { id: 'settings', title: 'Settings', icon: <path d="M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v3M12 19v3M2 12h3M19 12h3" />, view: Settings },
] as const satisfies readonly ScreenEntry[];

export type Screen = (typeof kScreens)[number]['id'];

export function screenEntry(id: Screen): ScreenEntry {
  return kScreens.find((s) => s.id === id) ?? kScreens[0];
}

// 1 when `to` comes after (or is) `from` in the sidebar, -1 before: the side a screen slides in from.
export function slideDirection(from: Screen, to: Screen): number {
  const index = (id: Screen) => kScreens.findIndex((s) => s.id === id);
  return index(to) >= index(from) ? 1 : -1;
}
