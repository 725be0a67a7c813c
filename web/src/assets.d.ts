// esbuild's file loader turns these imports into the asset's URL.
declare module '*.svg' {
  const url: string;
  export default url;
}

// Stylesheets are bundled by esbuild into the app's CSS file.
declare module '*.css';
