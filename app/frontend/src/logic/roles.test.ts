import { describe, expect, it } from 'vitest';
import { RoleCaption, RoleLabel } from './roles';

describe('roles', () => {
  it.each([
    ['operator', 'VA', 'VA'],
    ['owner', 'OWNER', 'Owner'],
    ['admin', 'ADMIN', 'Admin'],
    ['', '', ''],
  ])('%s', (role, caption, label) => {
    expect(RoleCaption(role)).toBe(caption);
    expect(RoleLabel(role)).toBe(label);
  });
});
