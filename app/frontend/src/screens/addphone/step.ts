// What the wizard hands every step.
import type { Snapshot } from '../../logic/onboarding';

export interface StepProps {
  // The helper and routing as they were while the wizard was on its first step.
  snapshot: Snapshot;
  next(): void;
  back(): void;
  // The address reserved in this visit ('' before) and when; when Verify was first shown.
  reserved: string;
  reservedAt: number;
  verifyAt: number;
  onReserved(ip: string): void;
}
