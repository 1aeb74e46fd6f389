// How a team role is shown: "operator" is a VA everywhere.

// The team chooser's caption: upper case.
export function roleCaption(role: string): string {
  return role === 'operator' ? 'VA' : role.toUpperCase();
}

// Settings' team row: first letter in upper case.
export function roleLabel(role: string): string {
  return role === 'operator' ? 'VA' : role.charAt(0).toUpperCase() + role.slice(1);
}
