export const answer = 'module loaded';
